// Runs every export through the C# binding and compares with the digests
// that the C tests hard-code (tests/viewgate_cpu_test.cpp,
// tests/slumpwork_cpu_test.cpp), which every CPU and unit build must give;
// the same checks run on several threads at once.
//   mono BindingTest.exe [LIBRARY_DIR]   (default: NUMERIC_LIB_DIR, else
//                                         the binding's own folder)
using System;
using System.Collections.Generic;
using System.Threading;
using Numeric;

static class BindingTest
{
    // std::mt19937_64, so that the inputs are those of the C tests.
    class Mt19937_64
    {
        readonly ulong[] state = new ulong[312];
        int index;
        public Mt19937_64(ulong seed)
        {
            state[0] = seed;
            for (int i = 1; i < 312; ++i)
                state[i] = 6364136223846793005UL * (state[i - 1] ^ (state[i - 1] >> 62)) + (ulong)i;
            index = 312;
        }
        public ulong Next()
        {
            if (index >= 312)
            {
                for (int i = 0; i < 312; ++i)
                {
                    ulong x = (state[i] & 0xFFFFFFFF80000000UL) | (state[(i + 1) % 312] & 0x7FFFFFFFUL);
                    ulong next = x >> 1;
                    if ((x & 1) != 0) next ^= 0xB5026F5AA96619E9UL;
                    state[i] = state[(i + 156) % 312] ^ next;
                }
                index = 0;
            }
            ulong y = state[index++];
            y ^= (y >> 29) & 0x5555555555555555UL;
            y ^= (y << 17) & 0x71D67FFFEDA60000UL;
            y ^= (y << 37) & 0xFFF7EEE000000000UL;
            y ^= y >> 43;
            return y;
        }
    }

    static double Bits(ulong bits) { return BitConverter.Int64BitsToDouble((long)bits); }
    static readonly double NaN = Bits(0x7FF8000000000000UL);  // C++'s quiet_NaN, not C#'s negative one
    static readonly double Inf = double.PositiveInfinity;
    static readonly double DenormMin = double.Epsilon;

    // FNV-1a over the values' bytes, as testing_support::bits_digest.
    static ulong Digest(IEnumerable<double> values)
    {
        ulong digest = 0xcbf29ce484222325UL;
        foreach (double value in values)
        {
            ulong bits = (ulong)BitConverter.DoubleToInt64Bits(value);
            for (int b = 0; b < 8; ++b)
            {
                digest ^= (bits >> (8 * b)) & 0xFF;
                digest *= 0x100000001b3UL;
            }
        }
        return digest;
    }

    static double Unit(Mt19937_64 random) { return (double)(random.Next() >> 11) * Bits(0x3CA0000000000000UL); }

    static double[] Points(int count)
    {
        double[] specials = { 0.0, -0.0, DenormMin, -DenormMin, Bits(0x0010000000000000UL), 0.001, -0.001,
                              1.0, -1.0, 2.0, 1e308, -1e308, Inf, -Inf, NaN, 0.5 };
        var random = new Mt19937_64(0x5eedc0de);
        var p = new double[4 * count];
        for (int i = 0; i < count; ++i)
        {
            double depth = i % 13 == 0 ? 0.004 * Unit(random) - 0.002 : 12.0 * Unit(random) - 1.0;
            double reach = 2.5 * (depth < 0 ? -depth : depth);
            double x = reach * Unit(random) - reach / 2;
            double y = reach * Unit(random) - reach / 2;
            double z = -depth;
            double w = 1.0;
            ulong pick = random.Next();
            if (pick % 7 == 0) x = specials[(pick >> 8) % 16];
            if (pick % 11 == 0) y = specials[(pick >> 16) % 16];
            if (pick % 17 == 0) z = specials[(pick >> 24) % 16];
            if (pick % 29 == 0) w = specials[(pick >> 32) % 16];
            p[4 * i] = x; p[4 * i + 1] = y; p[4 * i + 2] = z; p[4 * i + 3] = w;
        }
        return p;
    }

    static readonly double[][] Frames = {
        new double[] { 1, 1, -1, 1, -1, -1, -1, -1, -1 },
        new double[] { 0.9, 0.9, -0.9, 0.9, -0.9, -0.9, -0.9, -0.9, -0.9 },
        new double[] { 0, 0.5, -1, 1, -0.5, -1, 0, 0, -1 },
        new double[] { 0.3, 0.7, -1.1, 0.9, -0.2, -1, -0.6, -0.4, -0.7 },
        new double[] { 0, 4 * DenormMin, -1, 4 * DenormMin, -4 * DenormMin, -1, -4 * DenormMin, 0, -1 },
    };
    static readonly double[][] Matrices = {
        new double[] { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 },
        new double[] { 0.8, -0.6, 0, 0.25, 0.6, 0.8, 0, -0.5, 0, 0, 1, 0.125, 0, 0, 0, 1 },
        new double[] { 1, 0.1, 0, 0, 0, 1, 0.2, 0, 0.3, 0, 1, 1.0 / 3, 0, 0, 0, 1 },
        new double[] { 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1 },
        new double[] { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 },
    };

    delegate void MaskCall(double[] mask, double[] points, double[] frame, double[] matrix);

    // The digest of every setup's masks for 4099 and 7 points, as the C test.
    static ulong MaskDigest(MaskCall call)
    {
        double[] points = Points(4099);
        var all = new List<double>();
        for (int s = 0; s < Frames.Length; ++s)
            foreach (int count in new[] { 4099, 7 })
            {
                var mask = new double[count];
                for (int i = 0; i < count; ++i) mask[i] = -1.0;
                var p = new double[4 * count];
                Array.Copy(points, p, 4 * count);
                call(mask, p, Frames[s], Matrices[s]);
                all.AddRange(mask);
            }
        return Digest(all);
    }

    static double[] Cells(int width, int height, ulong seed)
    {
        double[] specials = { NaN, NaN, Inf, -Inf, 0.0, -0.0, DenormMin, -3 * DenormMin, Bits(0x0010000000000000UL),
                              1e300, -1e300, 4.0, 4.0, 2.5 };
        var random = new Mt19937_64(seed);
        var grid = new double[width * height];
        for (int i = 0; i < grid.Length; ++i)
        {
            ulong draw = random.Next();
            grid[i] = draw % 9 == 0 ? specials[(draw >> 8) % 14]
                                    : (double)(draw >> 11) * Bits(0x3CA0000000000000UL) * 100.0 - 20.0;
        }
        return grid;
    }

    struct GridCase { public int W, H; public double Rate; public int Passes; public ulong Want; }
    static readonly GridCase[] GridCases = {
        new GridCase { W = 37, H = 23, Rate = 0.1, Passes = 7, Want = 0x8a76212954413c10UL },
        new GridCase { W = 1, H = 50, Rate = 0.25, Passes = 3, Want = 0xf83ac525c7c0a269UL },
        new GridCase { W = 64, H = 1, Rate = 0.5, Passes = 3, Want = 0x584dd5c849843eb6UL },
        new GridCase { W = 131, H = 17, Rate = 1.0 / 3, Passes = 5, Want = 0xfeaf730b00c5589dUL },
        new GridCase { W = 1100, H = 3, Rate = 0.2, Passes = 2, Want = 0x342d298516cefc98UL },
        new GridCase { W = 9, H = 9, Rate = 1.0, Passes = 4, Want = 0x425773654d11d049UL },
        new GridCase { W = 23, H = 7, Rate = 0.0, Passes = 3, Want = 0x9f22f6d7345e2ba9UL },
        new GridCase { W = 19, H = 6, Rate = Bits(0x7FF0000000000123UL), Passes = 2, Want = 0xc044a6d2a2618939UL },
        new GridCase { W = 19, H = 6, Rate = Bits(0xFFF8000000000abcUL), Passes = 2, Want = 0x3d74701faf427b5dUL },
    };

    static int failures;
    static void Expect(bool holds, string what)
    {
        if (holds) return;
        Interlocked.Increment(ref failures);
        Console.WriteLine("FAIL: " + what);
    }
    static string Hex(ulong v) { return "0x" + v.ToString("x16"); }

    static void Throws<E>(Action call, string parameter, string what) where E : Exception
    {
        try { call(); }
        catch (E e)
        {
            var argument = e as ArgumentException;
            Expect(argument == null || parameter == null || argument.ParamName == parameter,
                   what + ": names " + (argument != null ? argument.ParamName : "") + ", not " + parameter);
            return;
        }
        Expect(false, what + ": no " + typeof(E).Name);
    }

    // Every export, once; run on several threads at once.
    static void EveryExport()
    {
        ulong perspective = MaskDigest(Viewgate.CameraMaskPerspective);
        ulong ortho = MaskDigest(Viewgate.CameraMaskOrtho);
        Expect(perspective == 0x8c55bf7c0c6ceeb8UL, "camera_mask_perspective digest " + Hex(perspective));
        Expect(ortho == 0xfa9f45f6c5d2c658UL, "camera_mask_ortho digest " + Hex(ortho));
        // tilework's masks, float64 rows of four on four threads: the same digests.
        ulong tiledPerspective = MaskDigest((m, p, f, w) => Tilework.Mask(true, m, p, 4, f, w, 4));
        ulong tiledOrtho = MaskDigest((m, p, f, w) => Tilework.Mask(false, m, p, 4, f, w, 4));
        Expect(tiledPerspective == perspective, "tilework_mask perspective digest " + Hex(tiledPerspective));
        Expect(tiledOrtho == ortho, "tilework_mask ortho digest " + Hex(tiledOrtho));

        // Float32 rows of three into bytes: 1 exactly where the float64 mask
        // of the widened points (w = 1) is 1.0.
        var floats = new float[3 * 1000];
        var widened = new double[4 * 1000];
        var random = new Mt19937_64(99);
        for (int i = 0; i < 1000; ++i)
            for (int c = 0; c < 3; ++c)
            {
                floats[3 * i + c] = (float)(4 * Unit(random) - 2 - (c == 2 ? 1 : 0));
                widened[4 * i + c] = floats[3 * i + c];
                widened[4 * i + 3] = 1.0;
            }
        var bytes = new byte[1000];
        var doubles = new double[1000];
        Tilework.Mask(true, bytes, floats, 3, Frames[0], Matrices[0], 3);
        Viewgate.CameraMaskPerspective(doubles, widened, Frames[0], Matrices[0]);
        bool same = true;
        for (int i = 0; i < 1000; ++i) same &= bytes[i] == (doubles[i] == 1.0 ? 1 : 0);
        Expect(same, "tilework_mask float32 rows of three into bytes");

        // A span over the middle of a larger array: the array's values, and
        // nothing outside the span touched.
        double[] ten = Points(10);
        var spanned = new double[12];
        for (int i = 0; i < 12; ++i) spanned[i] = -1.0;
        var whole = new double[10];
        Viewgate.CameraMaskPerspective(new Span<double>(spanned, 1, 10), ten, Frames[1], Matrices[1]);
        Viewgate.CameraMaskPerspective(whole, ten, Frames[1], Matrices[1]);
        Expect(spanned[0] == -1.0 && spanned[11] == -1.0 &&
               Digest(new ArraySegment<double>(spanned, 1, 10)) == Digest(whole), "mask through a span");

        ulong seed = 1;
        foreach (GridCase c in GridCases)
        {
            double[] start = Cells(c.W, c.H, seed++);
            var grid = (double[])start.Clone();
            Slumpwork.Erode(grid, c.Rate, c.Passes, c.W, c.H);
            ulong got = Digest(grid);
            Expect(got == c.Want, "slumpwork " + c.W + "x" + c.H + " digest " + Hex(got));
            // Through tilework, cut into small tiles on three threads.
            var tiled = (double[])start.Clone();
            var layout = new TileworkLayout { PassesPerRound = 2, TileRows = 4, TileColumns = 8 };
            Tilework.Erode(tiled, c.H, c.W, c.Rate, c.Passes, 3, layout);
            Expect(Digest(tiled) == c.Want, "tilework_erode " + c.W + "x" + c.H + " digest " + Hex(Digest(tiled)));
        }
        int threads = Tilework.ErodeThreads(4096, 4096, 4, 8);
        Expect(threads >= 1 && threads <= 8, "tilework_erode_threads gave " + threads);
        Expect(Tilework.ErodeThreads(10, 10, 1, 0) == 0, "tilework_erode_threads with 0 threads");

        // make_copy: every bit pattern, the block released with the
        // libraries' own free().
        double[] patterns = { 1.5, -0.0, Bits(0x7FF0000000000001UL), Bits(0xFFF8000000000123UL), Inf, DenormMin };
        double[] copy = Slumpwork.MakeCopy(patterns);
        Expect(Digest(copy) == Digest(patterns), "make_copy bits");
        Expect(Slumpwork.MakeCopy(new double[0]).Length == 0, "make_copy of nothing");

        // get_surrounding_ind, (previous, y, x) in the export's order; the
        // struct goes in and comes back by value.
        var unrelated = new GridPoint(-1, 7);
        int[,] moves = { { -1, -1 }, { 0, -1 }, { 1, -1 }, { -1, 0 }, { 1, 0 }, { -1, 1 }, { 0, 1 }, { 1, 1 } };
        for (int d = 0; d < 8; ++d)
        {
            GridPoint n = Slumpwork.get_surrounding_ind(unrelated, 20, 10, d, 5);
            Expect(n.X == 10 + moves[d, 0] && n.Y == 20 + moves[d, 1], "get_surrounding_ind direction " + d + " gave " + n);
            GridPoint named = Slumpwork.Neighbour(unrelated, 10, 20, d);
            Expect(named.X == n.X && named.Y == n.Y, "Neighbour direction " + d);
        }
        GridPoint wrap = Slumpwork.Neighbour(unrelated, int.MaxValue, int.MinValue, 2);
        Expect(wrap.X == int.MinValue && wrap.Y == int.MaxValue, "get_surrounding_ind wraps: " + wrap);
    }

    static int Main(string[] args)
    {
        if (args.Length > 0) NativeLibraries.Load(args[0]);
        else NativeLibraries.Load();

        // The length checks raise before any native call.
        var nine = new double[9];
        var sixteen = new double[16];
        Throws<ArgumentException>(() => Viewgate.CameraMaskOrtho(new double[2], new double[7], nine, sixteen), "points", "points too short");
        Throws<ArgumentException>(() => Viewgate.CameraMaskPerspective(new double[1], new double[4], new double[8], sixteen), "frame", "frame of 8");
        Throws<ArgumentException>(() => Viewgate.CameraMaskPerspective(new double[1], new double[4], nine, new double[15]), "worldToCamera", "matrix of 15");
        Throws<ArgumentException>(() => Slumpwork.Erode(new double[5], 0.5, 1, 2, 3), "heights", "grid larger than heights");
        Throws<ArgumentNullException>(() => Viewgate.CameraMaskOrtho(null, new double[0], nine, sixteen), "mask", "null mask");
        Throws<ArgumentException>(() => Tilework.Erode(new Span<double>(new double[6], 0, 5), 2, 3, 0.5, 1, 1), "heights", "span shorter than the grid");
        Throws<ArgumentException>(() => Tilework.Mask(true, new byte[2], new float[8], 3, nine, sixteen, 1), "points", "float points of the wrong length");
        Throws<ArgumentException>(() => Tilework.Mask(true, new double[2], new double[10], 5, nine, sixteen, 1), "columns", "five columns");
        // tilework's own refusals come back as exceptions with the error number.
        try
        {
            Tilework.Erode(new double[4], 2, 2, 0.5, 1, 0);
            Expect(false, "tilework_erode with 0 threads did not throw");
        }
        catch (TileworkException e)
        {
            Expect(e.Error == TileworkError.InvalidArgument, "tilework_erode with 0 threads: " + e.Error);
        }

        EveryExport();
        var workers = new Thread[4];
        for (int t = 0; t < workers.Length; ++t)
        {
            workers[t] = new Thread(EveryExport);
            workers[t].Start();
        }
        foreach (Thread worker in workers) worker.Join();

        Console.WriteLine(failures == 0 ? "ok: every export, on 5 threads" : failures + " failures");
        return failures == 0 ? 0 : 1;
    }
}

// C# binding of viewgate, slumpwork and tilework, written from their headers
// (viewgate.h, slumpwork.h, tilework.h).  Builds with Mono's mcs or any C#
// compiler:  mcs -target:library -out:NumericLibraries.dll NumericLibraries.cs
//
// Loading.  Hosts find the libraries by their exact file names, viewgate.so
// on Linux and viewgate.dll on Windows (no "lib" prefix).  NativeLibraries.Load
// loads each by full path from one folder (dlopen or LoadLibrary), before any
// call: the [DllImport] declarations below, which name the file, then bind to
// the library already loaded (the loader matches a loaded library by its file
// name: the .so's soname, the DLL's module name).  This works on Mono, which
// has no NativeLibrary class, and on .NET alike.  Without Load, the runtime's
// own search applies (the program's folder, then the system's).
//
// Floating point: every export computes in the IEEE default environment and
// gives the caller's back, so the results do not depend on what the host set.
// Threads: every export may be called from several threads at once on
// distinct arrays; only tilework starts threads, and joins them before it
// returns.
using System;
using System.IO;
using System.Runtime.InteropServices;

namespace Numeric
{
    // Finds and loads the three libraries, and the C runtime that they
    // allocate from.
    public static class NativeLibraries
    {
        public static bool IsWindows
        {
            get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
        }

        // viewgate.so, or viewgate.dll on Windows.
        public static string FileName(string library)
        {
            return library + (IsWindows ? ".dll" : ".so");
        }

        static readonly object loading = new object();
        static IntPtr viewgate, slumpwork, tilework;

        // Loads the three libraries from the folder that NUMERIC_LIB_DIR
        // names, else from the folder of this assembly.
        public static void Load()
        {
            string directory = Environment.GetEnvironmentVariable("NUMERIC_LIB_DIR");
            if (string.IsNullOrEmpty(directory))
                directory = Path.GetDirectoryName(typeof(NativeLibraries).Assembly.Location);
            Load(directory);
        }

        // Loads the three libraries from `directory` by full path; call it
        // once before any export.  Throws DllNotFoundException naming the
        // file that could not be loaded.
        public static void Load(string directory)
        {
            lock (loading)
            {
                viewgate = Open(Path.Combine(directory, FileName("viewgate")));
                slumpwork = Open(Path.Combine(directory, FileName("slumpwork")));
                tilework = Open(Path.Combine(directory, FileName("tilework")));
            }
        }

        // The address of an export, for the function pointers that tilework
        // takes ("slumpwork", "camera_mask_perspective", ...).
        public static IntPtr Export(string library, string name)
        {
            IntPtr handle;
            lock (loading)
            {
                handle = library == "viewgate" ? viewgate
                       : library == "slumpwork" ? slumpwork
                       : library == "tilework" ? tilework
                       : IntPtr.Zero;
            }
            if (handle == IntPtr.Zero)
                throw new InvalidOperationException(
                    "NativeLibraries.Load was not called, or " + library + " is not one of the libraries");
            IntPtr symbol = IsWindows ? Win32.GetProcAddress(handle, name) : Posix.dlsym(handle, name);
            if (symbol == IntPtr.Zero)
                throw new EntryPointNotFoundException(FileName(library) + " has no export " + name);
            return symbol;
        }

        static IntPtr Open(string path)
        {
            if (!File.Exists(path))
                throw new DllNotFoundException(path + ": no such file");
            IntPtr handle;
            if (IsWindows)
            {
                handle = Win32.LoadLibraryW(Path.GetFullPath(path));
                if (handle == IntPtr.Zero)
                    throw new DllNotFoundException(path + ": LoadLibrary failed, error " + Marshal.GetLastWin32Error());
            }
            else
            {
                handle = Posix.dlopen(Path.GetFullPath(path), Posix.RTLD_NOW | Posix.RTLD_GLOBAL);
                if (handle == IntPtr.Zero)
                    throw new DllNotFoundException(path + ": " + Marshal.PtrToStringAnsi(Posix.dlerror()));
            }
            return handle;
        }

        // Releases a block that make_copy returned, with the free() of the C
        // runtime that the libraries allocate from: the system's msvcrt.dll
        // on Windows (the DLLs import it), the C library elsewhere.  A host's
        // own runtime (ucrtbase, a debug runtime) must not free it.
        public static void FreeBlock(IntPtr block)
        {
            if (IsWindows) Win32.free(block);
            else Posix.free(block);
        }

        static class Posix
        {
            public const int RTLD_NOW = 2;
            public const int RTLD_GLOBAL = 0x100;
            [DllImport("libdl.so.2")] public static extern IntPtr dlopen(string path, int flags);
            [DllImport("libdl.so.2")] public static extern IntPtr dlsym(IntPtr handle, string name);
            [DllImport("libdl.so.2")] public static extern IntPtr dlerror();
            [DllImport("libc.so.6")] public static extern void free(IntPtr block);
        }

        static class Win32
        {
            [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
            public static extern IntPtr LoadLibraryW(string path);
            [DllImport("kernel32.dll", CharSet = CharSet.Ansi, ExactSpelling = true)]
            public static extern IntPtr GetProcAddress(IntPtr module, string name);
            [DllImport("msvcrt.dll", CallingConvention = CallingConvention.Cdecl)]
            public static extern void free(IntPtr block);
        }

        internal static void Require(bool holds, string parameter, string what)
        {
            if (!holds) throw new ArgumentException(what, parameter);
        }

        internal static void RequireArray(Array array, string parameter)
        {
            if (array == null) throw new ArgumentNullException(parameter);
        }
    }

    // viewgate: which of a list of 3D points a camera sees.
    public static class Viewgate
    {
        // The file name the runtime binds: viewgate.so on Linux through the
        // dllmap of NumericLibraries.dll.config (Mono), viewgate.dll on Windows.
        const string Library = "viewgate";

        [DllImport(Library, EntryPoint = "camera_mask_perspective", CallingConvention = CallingConvention.Cdecl)]
        public static extern unsafe void camera_mask_perspective(double* mask, double* points, int count,
                                                                 double* frame, double* worldToCamera);

        [DllImport(Library, EntryPoint = "camera_mask_ortho", CallingConvention = CallingConvention.Cdecl)]
        public static extern unsafe void camera_mask_ortho(double* mask, double* points, int count,
                                                           double* frame, double* worldToCamera);

        // mask[i] = 1.0 or +0.0 for each of mask.Length points; points holds
        // x, y, z, w for each (4 * mask.Length doubles), frame 9 doubles,
        // worldToCamera 16 (row-major 4x4).  Wrong lengths raise
        // ArgumentException before the call.
        public static void CameraMaskPerspective(Span<double> mask, ReadOnlySpan<double> points,
                                                 ReadOnlySpan<double> frame, ReadOnlySpan<double> worldToCamera)
        {
            unsafe { Call(camera_mask_perspective, mask, points, frame, worldToCamera); }
        }

        public static void CameraMaskOrtho(Span<double> mask, ReadOnlySpan<double> points,
                                           ReadOnlySpan<double> frame, ReadOnlySpan<double> worldToCamera)
        {
            unsafe { Call(camera_mask_ortho, mask, points, frame, worldToCamera); }
        }

        unsafe delegate void MaskExport(double* mask, double* points, int count, double* frame, double* worldToCamera);

        static unsafe void Call(MaskExport export, Span<double> mask, ReadOnlySpan<double> points,
                                ReadOnlySpan<double> frame, ReadOnlySpan<double> worldToCamera)
        {
            Check(mask.Length, points.Length, frame.Length, worldToCamera.Length);
            fixed (double* m = &MemoryMarshal.GetReference(mask), p = &MemoryMarshal.GetReference(points),
                   f = &MemoryMarshal.GetReference(frame), w = &MemoryMarshal.GetReference(worldToCamera))
                export(m, p, mask.Length, f, w);
        }

        // The same over arrays; a null array raises ArgumentNullException.
        public static void CameraMaskPerspective(double[] mask, double[] points, double[] frame, double[] worldToCamera)
        {
            CheckArrays(mask, points, frame, worldToCamera);
            CameraMaskPerspective(mask.AsSpan(), points, frame, worldToCamera);
        }

        public static void CameraMaskOrtho(double[] mask, double[] points, double[] frame, double[] worldToCamera)
        {
            CheckArrays(mask, points, frame, worldToCamera);
            CameraMaskOrtho(mask.AsSpan(), points, frame, worldToCamera);
        }

        static void CheckArrays(double[] mask, double[] points, double[] frame, double[] worldToCamera)
        {
            NativeLibraries.RequireArray(mask, "mask");
            NativeLibraries.RequireArray(points, "points");
            NativeLibraries.RequireArray(frame, "frame");
            NativeLibraries.RequireArray(worldToCamera, "worldToCamera");
        }

        static void Check(int mask, int points, int frame, int worldToCamera)
        {
            NativeLibraries.Require((long)points == 4L * mask, "points",
                                    "points must hold 4 doubles (x, y, z, w) per mask value");
            NativeLibraries.Require(frame == 9, "frame", "frame must hold 9 doubles");
            NativeLibraries.Require(worldToCamera == 16, "worldToCamera", "worldToCamera must hold 16 doubles");
        }
    }

    // A cell's coordinates: column first, then row; passed and returned by
    // value (slumpwork.h's grid_point).
    [StructLayout(LayoutKind.Sequential)]
    public struct GridPoint
    {
        public int X;
        public int Y;
        public GridPoint(int x, int y) { X = x; Y = y; }
        public override string ToString() { return "(" + X + ", " + Y + ")"; }
    }

    // slumpwork: in-place erosion of a height grid (row-major, cell (x, y) at
    // y * width + x).
    public static class Slumpwork
    {
        const string Library = "slumpwork";

        [DllImport(Library, EntryPoint = "make_copy", CallingConvention = CallingConvention.Cdecl)]
        public static extern unsafe IntPtr make_copy(double* values, int count);

        // Argument order as in the header: previous, then y (row), then x
        // (column).  Prefer Neighbour, which names them.
        [DllImport(Library, EntryPoint = "get_surrounding_ind", CallingConvention = CallingConvention.Cdecl)]
        public static extern GridPoint get_surrounding_ind(GridPoint previous, int y, int x, int direction, int width);

        [DllImport(Library, EntryPoint = "slumpwork", CallingConvention = CallingConvention.Cdecl)]
        public static extern unsafe void slumpwork(double* heights, int cellCount, double rate, int iterations,
                                                   int width, int height);

        // A copy of values, bit for bit, made by make_copy; the native block
        // is released with the libraries' own free() before this returns.
        public static double[] MakeCopy(ReadOnlySpan<double> values)
        {
            IntPtr block;
            unsafe
            {
                fixed (double* v = &MemoryMarshal.GetReference(values)) block = make_copy(v, values.Length);
            }
            try
            {
                double[] copy = new double[values.Length];
                if (values.Length > 0) Marshal.Copy(block, copy, 0, values.Length);
                return copy;
            }
            finally
            {
                NativeLibraries.FreeBlock(block);
            }
        }

        public static double[] MakeCopy(double[] values)
        {
            NativeLibraries.RequireArray(values, "values");
            return MakeCopy(new ReadOnlySpan<double>(values));
        }

        // The neighbour of (x, y) in direction 0..7 (reading order around
        // the cell); any other direction prints a message and returns
        // previous, as the export does.
        public static GridPoint Neighbour(GridPoint previous, int x, int y, int direction)
        {
            return get_surrounding_ind(previous, y, x, direction, 0);
        }

        // Runs `iterations` erosion passes over the width x height grid in
        // place; heights must hold width * height cells.
        public static void Erode(Span<double> heights, double rate, int iterations, int width, int height)
        {
            NativeLibraries.Require(width >= 0 && height >= 0, "width", "width and height must not be negative");
            NativeLibraries.Require((long)width * height == heights.Length, "heights",
                                    "heights must hold width * height cells");
            unsafe
            {
                fixed (double* h = &MemoryMarshal.GetReference(heights))
                    slumpwork(h, heights.Length, rate, iterations, width, height);
            }
        }

        public static void Erode(double[] heights, double rate, int iterations, int width, int height)
        {
            NativeLibraries.RequireArray(heights, "heights");
            Erode(heights.AsSpan(), rate, iterations, width, height);
        }
    }

    // tilework's error numbers: the errno values, which Linux and the Windows
    // C runtime (msvcrt.dll) number alike.
    public enum TileworkError
    {
        None = 0,
        TryAgain = 11,        // EAGAIN: a thread could not be started (erosion only)
        OutOfMemory = 12,     // ENOMEM: a buffer could not be allocated
        InvalidArgument = 22, // EINVAL: an argument outside its range
    }

    public class TileworkException : Exception
    {
        public TileworkError Error { get; private set; }
        public TileworkException(TileworkError error, string call)
            : base(call + " failed: " + Describe(error) + "; the arrays are unchanged")
        {
            Error = error;
        }
        static string Describe(TileworkError error)
        {
            switch (error)
            {
                case TileworkError.TryAgain: return "a thread could not be started (EAGAIN)";
                case TileworkError.OutOfMemory: return "out of memory (ENOMEM)";
                case TileworkError.InvalidArgument: return "an argument is out of range (EINVAL)";
                default: return "error " + (int)error;
            }
        }
    }

    // How tilework cuts the grid; a zero field takes the default.
    [StructLayout(LayoutKind.Sequential)]
    public struct TileworkLayout
    {
        public int PassesPerRound;
        public int TileRows;
        public int TileColumns;
    }

    // tilework: the two libraries' work spread over threads, with the bits of
    // one call.  The erosion and mask exports are found in the libraries that
    // NativeLibraries.Load loaded.
    public static class Tilework
    {
        const string Library = "tilework";
        public const int Float64 = 0, Float32 = 1, UInt8 = 2;

        [DllImport(Library, EntryPoint = "tilework_erode", CallingConvention = CallingConvention.Cdecl)]
        public static extern unsafe int tilework_erode(IntPtr erode, double* heights, long rows, long columns,
                                                       double rate, int iterations, int threads,
                                                       TileworkLayout* layout);

        [DllImport(Library, EntryPoint = "tilework_erode_threads", CallingConvention = CallingConvention.Cdecl)]
        public static extern unsafe int tilework_erode_threads(long rows, long columns, int iterations, int threads,
                                                               TileworkLayout* layout);

        [DllImport(Library, EntryPoint = "tilework_mask", CallingConvention = CallingConvention.Cdecl)]
        public static extern unsafe int tilework_mask(IntPtr mask, void* output, int outType, void* points,
                                                      int pointType, long count, int columns, long rowStride,
                                                      long columnStride, double* frame, double* worldToCamera,
                                                      int threads);

        // Erodes the rows x columns grid in place on up to `threads` threads:
        // the bits of Slumpwork.Erode.  Throws TileworkException on failure.
        public static void Erode(Span<double> heights, long rows, long columns, double rate, int iterations,
                                 int threads, TileworkLayout? layout = null)
        {
            NativeLibraries.Require(rows >= 0 && columns >= 0 && rows * columns == heights.Length, "heights",
                                    "heights must hold rows * columns cells");
            IntPtr erode = NativeLibraries.Export("slumpwork", "slumpwork");
            int status;
            unsafe
            {
                TileworkLayout cut = layout ?? default(TileworkLayout);
                fixed (double* h = &MemoryMarshal.GetReference(heights))
                    status = tilework_erode(erode, h, rows, columns, rate, iterations, threads,
                                            layout.HasValue ? &cut : null);
            }
            if (status != 0) throw new TileworkException((TileworkError)status, "tilework_erode");
        }

        public static void Erode(double[] heights, long rows, long columns, double rate, int iterations,
                                 int threads, TileworkLayout? layout = null)
        {
            NativeLibraries.RequireArray(heights, "heights");
            Erode(heights.AsSpan(), rows, columns, rate, iterations, threads, layout);
        }

        // The threads that Erode would use; 0 for arguments it refuses.
        public static int ErodeThreads(long rows, long columns, int iterations, int threads,
                                       TileworkLayout? layout = null)
        {
            unsafe
            {
                TileworkLayout cut = layout ?? default(TileworkLayout);
                return tilework_erode_threads(rows, columns, iterations, threads, layout.HasValue ? &cut : null);
            }
        }

        // The camera mask of the points (rows of `columns` = 3 or 4 values,
        // w = 1 with 3) on up to `threads` threads: the values of one call of
        // the perspective (or orthographic) export.
        public static void Mask(bool perspective, Span<double> mask, ReadOnlySpan<double> points, int columns,
                                ReadOnlySpan<double> frame, ReadOnlySpan<double> worldToCamera, int threads)
        {
            CheckMask(mask.Length, points.Length, columns, frame.Length, worldToCamera.Length);
            unsafe
            {
                fixed (double* m = &MemoryMarshal.GetReference(mask), p = &MemoryMarshal.GetReference(points),
                       f = &MemoryMarshal.GetReference(frame), w = &MemoryMarshal.GetReference(worldToCamera))
                    Run(perspective, m, Float64, p, Float64, mask.Length, columns, 8, f, w, threads);
            }
        }

        // Float32 points, widened exactly; a mask of bytes, 1 in view.
        public static void Mask(bool perspective, Span<byte> mask, ReadOnlySpan<float> points, int columns,
                                ReadOnlySpan<double> frame, ReadOnlySpan<double> worldToCamera, int threads)
        {
            CheckMask(mask.Length, points.Length, columns, frame.Length, worldToCamera.Length);
            unsafe
            {
                fixed (byte* m = &MemoryMarshal.GetReference(mask))
                fixed (float* p = &MemoryMarshal.GetReference(points))
                fixed (double* f = &MemoryMarshal.GetReference(frame), w = &MemoryMarshal.GetReference(worldToCamera))
                    Run(perspective, m, UInt8, p, Float32, mask.Length, columns, 4, f, w, threads);
            }
        }

        public static void Mask(bool perspective, double[] mask, double[] points, int columns, double[] frame,
                                double[] worldToCamera, int threads)
        {
            CheckArrays(mask, points, frame, worldToCamera);
            Mask(perspective, mask.AsSpan(), points, columns, frame, worldToCamera, threads);
        }

        public static void Mask(bool perspective, byte[] mask, float[] points, int columns, double[] frame,
                                double[] worldToCamera, int threads)
        {
            CheckArrays(mask, points, frame, worldToCamera);
            Mask(perspective, mask.AsSpan(), points, columns, frame, worldToCamera, threads);
        }

        static void CheckArrays(Array mask, Array points, double[] frame, double[] worldToCamera)
        {
            NativeLibraries.RequireArray(mask, "mask");
            NativeLibraries.RequireArray(points, "points");
            NativeLibraries.RequireArray(frame, "frame");
            NativeLibraries.RequireArray(worldToCamera, "worldToCamera");
        }

        static unsafe void Run(bool perspective, void* output, int outType, void* points, int pointType, long count,
                               int columns, int valueBytes, double* frame, double* worldToCamera, int threads)
        {
            IntPtr fn = NativeLibraries.Export("viewgate", perspective ? "camera_mask_perspective" : "camera_mask_ortho");
            int status = tilework_mask(fn, output, outType, points, pointType, count, columns,
                                       (long)columns * valueBytes, valueBytes, frame, worldToCamera, threads);
            if (status != 0) throw new TileworkException((TileworkError)status, "tilework_mask");
        }

        static void CheckMask(long mask, long points, int columns, int frame, int worldToCamera)
        {
            NativeLibraries.Require(columns == 3 || columns == 4, "columns", "columns must be 3 or 4");
            NativeLibraries.Require(points == (long)columns * mask, "points",
                                    "points must hold `columns` values per mask value");
            NativeLibraries.Require(frame == 9, "frame", "frame must hold 9 doubles");
            NativeLibraries.Require(worldToCamera == 16, "worldToCamera", "worldToCamera must hold 16 doubles");
        }
    }
}

"""Native calls release the interpreter lock: threads on distinct arrays run
at the same time and get what one thread gets."""
import threading

import numpy as np

THREADS = 6


def terrain(seed, shape=(96, 80)):
    return np.random.default_rng(seed).random(shape) * 100.0


def work(libs, seed):
    """Erosion and both masks on arrays of this call's own."""
    heights = terrain(seed)
    libs.erode(heights, 0.3, 40)
    rows, columns = np.indices(heights.shape)
    points = np.stack([columns.ravel(), rows.ravel(), heights.ravel()], axis=1).astype(np.float64)
    world_to_camera = np.array([[1, 0, 0, -40], [0, 0, 1, -150], [0, -1, 0, 48], [0, 0, 0, 1]],
                               dtype=np.float64)
    frame = np.array([0, 0.5, -1, 0.6, -0.5, -1, -0.6, 0, -1], dtype=np.float64)
    return (heights.tobytes(),
            libs.camera_mask_perspective(points, frame, world_to_camera).tobytes(),
            libs.camera_mask_ortho(points, frame * 40.0, world_to_camera).tobytes())


def test_threads_on_distinct_arrays_match_one_thread(libs):
    expected = [work(libs, seed) for seed in range(THREADS)]
    results = [None] * THREADS
    start = threading.Barrier(THREADS)

    def run(seed):
        start.wait()
        results[seed] = work(libs, seed)

    threads = [threading.Thread(target=run, args=(seed,)) for seed in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == expected


def test_interpreter_runs_while_a_native_call_works(libs):
    """While one thread is inside the erosion call, another thread reads the
    grid part-way through it: a state that is neither the first nor the last.
    Were the lock held, no Python code could run until the call returned."""
    heights = terrain(99, (256, 256))
    first = heights.tobytes()
    inside = threading.Event()
    done = threading.Event()

    def erode():
        inside.set()
        libs.erode(heights, 0.3, 400)
        done.set()

    worker = threading.Thread(target=erode)
    worker.start()
    inside.wait()
    seen = set()
    while not done.is_set():
        seen.add(heights.tobytes())
    worker.join()
    seen -= {first, heights.tobytes()}
    assert seen, "no intermediate state seen: the call held the interpreter lock"


def test_concurrent_threaded_calls_each_get_one_calls_bits(libs):
    """Calls that each spread over a different number of threads, made at the
    same time from several Python threads: none sees another's threads, and
    each returns only once its own have finished (the result is complete
    when the call returns)."""
    import terrainkit

    cases = list(enumerate([1, 8, 2, 5, 3, 8]))
    grids = {seed: terrain(seed, (300, 260)) for seed, _ in cases}
    expected = {}
    for seed, _ in cases:
        grid = grids[seed].copy()
        libs.erode(grid, 0.3, 19)
        expected[seed] = grid.tobytes()
    points = np.random.default_rng(5).random((200_003, 4)).astype(np.float32) - 0.5
    frame = np.array([1, 1, -1, 1, -1, -1, -1, -1, -1], dtype=np.float64)
    mask = libs.camera_mask_ortho(points, frame, np.eye(4)).tobytes()
    results = {}
    start = threading.Barrier(len(cases))

    def run(seed, threads):
        start.wait()
        for _ in range(3):
            grid = grids[seed].copy()
            terrainkit.erode_parallel(grid, 0.3, 19, threads=threads, passes_per_round=3,
                                      tile_rows=40, tile_columns=50, libraries=libs)
            seen = libs.camera_mask_ortho(points, frame, np.eye(4), threads=threads).tobytes()
            results.setdefault(seed, []).append((grid.tobytes() == expected[seed], seen == mask))

    workers = [threading.Thread(target=run, args=case) for case in cases]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert results == {seed: [(True, True)] * 3 for seed, _ in cases}

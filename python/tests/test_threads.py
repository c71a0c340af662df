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

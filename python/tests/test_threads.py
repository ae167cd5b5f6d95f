"""One reader shared by several threads, and readers of different libraries
in parallel: every call gets its own answer and its own error."""

from __future__ import annotations

import threading
from concurrent.futures import ThreadPoolExecutor


import tollrdr

BLOCKS = {4 * s + 1: bytes([s] * 16) for s in range(1, 9)}  # block 1 of sectors 1-8
SCENARIO = "[card visitor]\ntype = m1\nserial = 12345678\n" + "".join(
    f"block.{b} = {d.hex()}\n" for b, d in BLOCKS.items()
)
ROUNDS = 25


def test_threads_sharing_a_reader_each_get_their_own_block(sim_reader_factory):
    sim = sim_reader_factory(scenario=SCENARIO)
    calls: list[tollrdr.observers.Call] = []
    lock = threading.Lock()
    with sim.open("m1") as reader:
        reader.observe(lambda c: (lock.acquire(), calls.append(c), lock.release()))
        reader.open_card()
        for sector in range(1, 9):
            reader.load_key(sector, bytes.fromhex("FFFFFFFFFFFF"))
        start = threading.Barrier(len(BLOCKS))

        def work(block: int) -> list[bytes]:
            start.wait(timeout=10)
            return [reader.read_block(block) for _ in range(ROUNDS)]

        with ThreadPoolExecutor(len(BLOCKS)) as pool:
            results = dict(zip(BLOCKS, pool.map(work, BLOCKS)))
    for block, data in BLOCKS.items():
        assert results[block] == [data] * ROUNDS
    reads = [c for c in calls if c.name == "JT_ReadBlock"]
    assert len(reads) == len(BLOCKS) * ROUNDS
    assert all(c.result == BLOCKS[c.args["block"]] for c in reads)


def test_each_thread_gets_its_own_error(sim_reader_factory):
    # Sector 3's key is wrong (the reader answers 4); the others are right.
    sim = sim_reader_factory(scenario=SCENARIO)
    with sim.open("m1") as reader:
        reader.open_card()
        for sector in range(1, 9):
            key = "000000000000" if sector == 3 else "FFFFFFFFFFFF"
            reader.load_key(sector, bytes.fromhex(key))

        def work(block: int) -> list[object]:
            out: list[object] = []
            for _ in range(ROUNDS):
                try:
                    out.append(reader.read_block(block))
                except tollrdr.ReaderError as e:
                    out.append((e.code, e.last_error))
            return out

        with ThreadPoolExecutor(len(BLOCKS)) as pool:
            results = dict(zip(BLOCKS, pool.map(work, BLOCKS)))
    for block, data in BLOCKS.items():
        expected = (-2000, 4) if block == 13 else data
        assert results[block] == [expected] * ROUNDS


def test_readers_of_two_libraries_work_at_the_same_time(sim_reader_factory):
    sims = [sim_reader_factory(scenario=SCENARIO) for _ in range(2)]
    readers = [s.open("m1") for s in sims]
    try:
        for r in readers:
            r.open_card()
            r.load_key(1, bytes.fromhex("FFFFFFFFFFFF"))
        with ThreadPoolExecutor(2) as pool:
            got = list(pool.map(lambda r: [r.read_block(5) for _ in range(ROUNDS)], readers))
        assert got == [[BLOCKS[5]] * ROUNDS] * 2
        assert [len(s.requests(0x91)) for s in sims] == [ROUNDS, ROUNDS]
    finally:
        for r in readers:
            r.close()


def test_close_waits_for_a_call_in_progress(sim_reader_factory, monkeypatch):
    sim = sim_reader_factory(card="m1")
    reader = sim.open("m1")
    sim.fault("delay", 200)
    inside, done = threading.Event(), threading.Event()
    real = reader._fn.JT_ResetRF

    def reset_rf(handle: int) -> int:  # the library call, noting when it starts
        inside.set()
        try:
            return real(handle)
        finally:
            done.set()

    monkeypatch.setattr(reader._fn, "JT_ResetRF", reset_rf)
    worker = threading.Thread(target=reader.reset_rf)
    worker.start()
    assert inside.wait(timeout=5)
    reader.close()
    assert done.is_set()  # the close came after the call in progress
    worker.join(timeout=10)
    assert [r.code for r in sim.requests()][-2:] == [0x61, 0x08]

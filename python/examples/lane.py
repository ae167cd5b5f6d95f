"""A lane's card step, as a lane team writes it on tollrdr: wait for the
vehicle's M1 card, read its entry block, write the exit, and show the
driver the result on the LEDs.

It knows nothing of tests: it loads the library with the lane's own
configuration (TOLLRDR_CONFIG_DIR, or the working directory), as it does in
the lane.
"""

from __future__ import annotations

from dataclasses import dataclass

import tollrdr
from tollrdr import LedState

ENTRY_BLOCK = 4
EXIT_BLOCK = 5
SECTOR = 1


@dataclass(frozen=True)
class Passage:
    serial: str
    entry: bytes


def serve_vehicle(reader: tollrdr.M1Reader, key: bytes, exit_record: bytes) -> Passage | None:
    """Reads the card in the field and writes the exit record; green and one
    beep when it worked, red when there is no card. Returns None without a
    card."""
    try:
        card = reader.open_card()
    except tollrdr.NoCardError:
        reader.led_display(red=LedState.ON, green=LedState.OFF)
        return None
    try:
        reader.load_key(SECTOR, key)
        entry = reader.read_block(ENTRY_BLOCK)
        reader.write_block(EXIT_BLOCK, exit_record)
    finally:
        reader.close_card()
    reader.led_display(red=LedState.OFF, green=LedState.ON)
    reader.audio_control(1)
    return Passage(card.serial, entry)


def main() -> None:
    """The lane: one vehicle on the reader of COM1."""
    with tollrdr.load("m1").open("COM1") as reader:
        print(serve_vehicle(reader, bytes.fromhex("FFFFFFFFFFFF"), bytes(16)))


if __name__ == "__main__":
    main()

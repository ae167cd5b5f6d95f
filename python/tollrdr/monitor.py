"""Watching the reader's field: :class:`CardMonitor` calls back when a card
arrives and when it leaves, as ``tollrdr monitor`` prints them.

The monitor polls with ``open_card`` on a thread of its own (each poll opens
and closes the card, so the lane's own calls on the reader take turns with
it) and stops within one poll interval plus one call's deadline.
"""

from __future__ import annotations

import threading
from typing import TYPE_CHECKING, Callable

from .errors import NoCardError, ReaderError
from .values import Card

if TYPE_CHECKING:
    from .reader import Reader

#: The longest a stopping monitor waits for its thread: one poll interval
#: plus the library's deadline of one call (3 s) and a margin.
_STOP_MARGIN_S = 4.0


class CardMonitor:
    """Calls ``on_arrival(card)`` when a card comes into the field and
    ``on_removal(card)`` when it leaves; ``on_error(error)`` (optional) once
    when the reader stops answering, and polling goes on.

    Use it as a context manager, or call :meth:`start` and :meth:`stop`.
    The callbacks run on the monitor's thread.
    """

    def __init__(
        self,
        reader: Reader,
        on_arrival: Callable[[Card], None] | None = None,
        on_removal: Callable[[Card], None] | None = None,
        *,
        interval: float = 0.2,
        on_error: Callable[[ReaderError], None] | None = None,
    ) -> None:
        if interval <= 0:
            raise ValueError("interval must be more than 0 seconds")
        self.reader = reader
        self.interval = float(interval)
        self._on_arrival = on_arrival
        self._on_removal = on_removal
        self._on_error = on_error
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        #: The card in the field as last seen (``None``: an empty field).
        self.card: Card | None = None

    def start(self) -> CardMonitor:
        if self._thread is not None:
            raise RuntimeError("the monitor is already running")
        self._stop.clear()
        self._thread = threading.Thread(target=self._run, name="tollrdr-monitor", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        """Stops polling and waits for the thread (with a deadline)."""
        thread = self._thread
        if thread is None:
            return
        self._stop.set()
        if thread is not threading.current_thread():
            thread.join(self.interval + _STOP_MARGIN_S)
        self._thread = None

    def __enter__(self) -> CardMonitor:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _run(self) -> None:
        failing = False
        while not self._stop.is_set():
            try:
                card = self.reader.open_card()
                self.reader.close_card()
                failing = False
            except NoCardError:
                card = None
                failing = False
            except ReaderError as error:
                if not failing and self._on_error is not None:
                    self._on_error(error)
                failing = True
                self._stop.wait(self.interval)
                continue
            self._seen(card)
            self._stop.wait(self.interval)

    def _seen(self, card: Card | None) -> None:
        if card == self.card:
            return
        if self.card is not None and self._on_removal is not None:
            self._on_removal(self.card)
        if card is not None and self._on_arrival is not None:
            self._on_arrival(card)
        self.card = card

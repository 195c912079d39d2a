"""A position model for the tests: every member of the position contract, a set market value."""
from voxtrel.model.holding_record import HoldingRecord


class StubPosition(HoldingRecord):
    value = 0.0  # the market value a new position starts with

    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._value = type(self).value

    @property
    def market_value(self):
        return self._value

    @property
    def transaction_cost(self):
        return 0

    @property
    def type(self):
        return "STOCK"

    def get_state(self):
        return self._value

    def set_state(self, state):
        self._value = state

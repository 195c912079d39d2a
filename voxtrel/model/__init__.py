"""Trading and market data model: orders, trades, positions, instruments, bars."""

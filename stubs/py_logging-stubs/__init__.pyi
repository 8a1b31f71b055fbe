__all__ = ["init_tracing", "log_test_message"]

def init_tracing() -> None:
    """Installs file and console logging from the configuration; later calls change nothing."""

def log_test_message(message: str) -> None:
    """Emits the info record "[TEST] {message}" with target "logging" (not enabled by init_tracing's filter)."""

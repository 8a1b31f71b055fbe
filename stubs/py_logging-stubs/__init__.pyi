__all__ = ["init_tracing", "log_test_message"]

def init_tracing() -> None:
    """Sets up logging from the configuration, once per process."""

def log_test_message(message: str) -> None:
    """Writes `message` as an info record through the module's logger."""

from vexa_core.retry import BASE_EXPONENTIAL_BACKOFF as BASE_EXPONENTIAL_BACKOFF
from vexa_core.retry import RetryConfig as RetryConfig
from vexa_core.retry import _calculate_delay as _calculate_delay
from vexa_core.retry import _retry_async as _retry_async
from vexa_core.retry import retry as retry

__all__ = ["BASE_EXPONENTIAL_BACKOFF", "RetryConfig", "_calculate_delay", "_retry_async", "retry"]

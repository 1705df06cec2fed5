"""One retried call that succeeds at once, against calling the function directly."""

from harness import compare_async

from vexa_core.retry import RetryConfig, retry

CONFIG = RetryConfig()


async def fetch(n):
    return n


@retry()
async def decorated_fetch(n):
    return n


def run():
    results = [
        # Without a configuration every call validates a fresh default RetryConfig.
        compare_async("await retry(fetch, 1) against await fetch(1)", lambda: retry(fetch, 1), lambda: fetch(1),
                      number=20000),
        compare_async("await retry(fetch, 1, retry_config=CONFIG) against await fetch(1)",
                      lambda: retry(fetch, 1, retry_config=CONFIG), lambda: fetch(1), number=20000),
        compare_async("await @retry() coroutine function against the undecorated one", lambda: decorated_fetch(1),
                      lambda: fetch(1), number=20000),
    ]
    for r in results:
        r.name += f"  [overhead {(r.native - r.baseline) * 1e6:.2f} us]"
    return results

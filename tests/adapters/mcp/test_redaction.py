"""What the redaction of an upstream URL hides in a text, and where: credentials wherever they stand,
the rest of the URL only where it stands as a part of a URL."""

import base64
import logging
import sys
import traceback

import pytest

import vexa_core.adapters.mcp._redaction as redaction

URL = ("http://agent:pw5678@h/mcp?token=T0KENX&api_key=K3y9&tz=Europe/Berlin&region=eu-west-1"
       "&sort=created_at&version=2025-11-25&trace=f3A9kL2mQ8xZ7vB1nC5d&X-Goog-Signature=s1g9&page=2")
BASIC = base64.b64encode(b"agent:pw5678").decode()

TEXTS = [
    # credentials, however short, wherever they stand
    ("denied: T0KENX is revoked", "denied: *** is revoked"),
    ("wrong password pw5678", "wrong password ***"),
    ("key K3y9 unknown; signature s1g9 expired", "key *** unknown; signature *** expired"),
    ("as agent:pw5678", "as ***"),
    (f"auth Basic {BASIC}", "auth Basic ***"),
    # a value that looks generated, under a name that says nothing
    ("trace f3A9kL2mQ8xZ7vB1nC5d dropped", "trace *** dropped"),
    # the cut ends of a credential beside a "...", and the tail of a cut query
    ("'T0K...' and '...KENX'", "'***...' and '...***'"),
    ("'u...en=T0KENX&page=2'", "'u...en=***&***'"),
    # ordinary values read as written, however long; the user alone is a name, no credential
    ("time zone Europe/Berlin is unknown; region eu-west-1 is unavailable; cannot sort by created_at",
     "time zone Europe/Berlin is unknown; region eu-west-1 is unavailable; cannot sort by created_at"),
    ("Negotiated protocol version: 2025-11-25", "Negotiated protocol version: 2025-11-25"),
    ("user agent signed in on page 2", "user agent signed in on page 2"),
    ("tz=Europe/Berlin is not a zone", "tz=Europe/Berlin is not a zone"),
    # ...and go where they stand in a URL: after "?" or "&", before a sentence's closing period, after
    # an HTML "&amp;", percent-encoded
    ("retry /mcp?tz=Europe/Berlin.", "retry /mcp?***."),
    ("see /mcp?page=2&amp;sort=created_at", "see /mcp?***&amp;***"),
    ("retry /mcp%3Fregion%3Deu-west-1", "retry /mcp%3F***"),
    ("retry /mcp?sort=created_at.json", "retry /mcp?sort=created_at.json"),
    ("retry /mcp?tz=Europe/Berlinx", "retry /mcp?tz=Europe/Berlinx"),
]


@pytest.mark.parametrize("text, expected", TEXTS)
def test_what_goes_and_what_stays(text, expected):
    assert redaction.redact_upstream_text(text, URL) == expected


@pytest.mark.parametrize("key, hidden", [
    *[(key, True) for key in ("token", "Token", "access_token", "id-token", "api_key", "apikey", "x-api-key",
                              "key", "client_secret", "secret", "password", "passwd", "pwd", "auth", "signature",
                              "sig", "X-Goog-Signature", "X-Amz-Signature", "AWSAccessKeyId", "session",
                              "sessionId", "jwt", "acc%65ss_token",
                              "token_count", "tokenized_secret", "passphrase", "app_key",
                              "auth_key", "subscription-key")],
    *[(key, False) for key in ("q", "sort_key", "monkey", "author", "keyword", "design", "version", "lang",
                               "max_tokens", "maxNewTokens", "tokenizer")],
])
def test_a_value_is_a_credential_by_its_keys_name(key, hidden):
    url = f"http://h/mcp?{key}=Wq7z&lang=en"
    assert redaction.redact_upstream_text("value Wq7z here", url) == ("value *** here" if hidden else "value Wq7z here")


@pytest.mark.parametrize("url, text, expected", [
    # shorter than four characters, a credential goes only where it stands in a URL
    ("http://h/mcp?token=T0K", "T0K expired: /mcp?token=T0K", "T0K expired: /mcp?***"),
    ("http://ab:cd@h/mcp", "password cd: ab:cd@h and x:cd@h", "password cd: ***@h and x:***@h"),
    # the fragment's pieces as the query's
    ("http://h/mcp#access_token=Zp4q&state=s1", "Zp4q, then #***", "***, then #***"),
    # a value that looks generated: long, letters and digits mixed, of the characters of tokens
    ("http://h/mcp?id=123e4567-e89b-12d3-a456-426614174000", "id 123e4567-e89b-12d3-a456-426614174000", "id ***"),
    ("http://h/mcp?since=2025-11-25T10:00:00Z", "since 2025-11-25T10:00:00Z", "since 2025-11-25T10:00:00Z"),
    ("http://h/mcp?path=alpha/beta/gamma/delta", "path alpha/beta/gamma/delta", "path alpha/beta/gamma/delta"),
    ("http://h/mcp?n=12345678901234567890", "n 12345678901234567890", "n 12345678901234567890"),
    ("http://ghp0a1B2c3D4e5F6g7H8@h/mcp", "user ghp0a1B2c3D4e5F6g7H8", "user ***"),
    # a key given as the user, the password empty or absent: a credential, however ordinary it looks
    ("http://k3y9ab12Qz:@h/mcp", "invalid api key k3y9ab12Qz ('k3y9a...')", "invalid api key *** ('***...')"),
    ("http://k3y9ab12Qz@h/mcp", "invalid api key k3y9ab12Qz", "invalid api key ***"),
    ("http://k3y%39ab12Qz:@h/mcp", "invalid api key k3y9ab12Qz, k3y%39ab12Qz", "invalid api key ***, ***"),
    ("http://abc:@h/mcp", "key abc at http://abc:@h/mcp and abc:@h", "key abc at http://***@h/mcp and ***@h"),
    # ...and beside a password, a name
    ("http://k3y9ab12Qz:pw5678@h/mcp", "user k3y9ab12Qz", "user k3y9ab12Qz"),
])
def test_short_credentials_and_generated_values(url, text, expected):
    assert redaction.redact_upstream_text(text, url) == expected


def test_a_record_outside_a_call_is_left_alone():
    # The filter redacts inside an upstream call only: the application's own records read as written.
    record = logging.LogRecord("httpx", logging.INFO, __file__, 1, "GET %s", ("http://u:p@h/?token=T0KENX",), None)
    assert redaction.record_filter(record) is True
    assert record.getMessage() == "GET http://u:p@h/?token=T0KENX"


@pytest.mark.parametrize("link", ["__cause__", "__context__"])
def test_a_failure_too_large_to_walk_whole_keeps_what_a_traceback_prints(link):
    # More exceptions than the walk takes: those it leaves are the members a traceback prints last or
    # not at all, never the exception that the group's own traceback prints first.
    members = [ValueError(f"member {i} of {URL}") for i in range(sys.getrecursionlimit())]
    group = ExceptionGroup("many", members)
    setattr(group, link, RuntimeError(f"while calling {URL}"))
    redaction.redact_upstream_exception(group, URL, None)
    printed = "".join(traceback.format_exception(group))
    assert "while calling http://***@h/mcp?***" in printed and "member 0 of http://***@h/mcp?***" in printed
    assert "pw5678" not in printed and "T0KENX" not in printed

import base64
import json
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import SimpleNamespace
from urllib.parse import parse_qs, urlsplit

import pytest
import requests
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from vexa_core.utils import google_sheets
from vexa_core.utils.google_sheets import load_gsheets

SCOPE = "https://www.googleapis.com/auth/spreadsheets"
TOKEN_URI = "https://oauth2.googleapis.com/token"
EMAIL = "loader@project.iam.gserviceaccount.com"


class FakeGoogle:
    """Stands in for the credential factory and gspread: records what reaches them."""

    def __init__(self):
        self.credentials, self.clients, self.events = [], [], []
        self.records = [{"name": "ada"}]
        test = self

        class Credentials:
            @staticmethod
            def from_service_account_info(**kwargs):
                test.events.append("credentials")
                credentials = SimpleNamespace(kwargs=kwargs)
                test.credentials.append(credentials)
                return credentials

        class Spreadsheet:
            def get_worksheet_by_id(self, worksheet_id):
                test.events.append(("worksheet", worksheet_id))
                return SimpleNamespace(get_all_records=lambda: test.records)

        class Client:
            def __init__(self, credentials):
                self.credentials = credentials

            def open_by_key(self, key):
                test.events.append(("open", key))
                return Spreadsheet()

        def authorize(credentials):
            test.events.append("authorize")
            client = Client(credentials)
            test.clients.append(client)
            return client

        self.service_account = SimpleNamespace(Credentials=Credentials)
        self.gspread = SimpleNamespace(authorize=authorize)


@pytest.fixture
def fake(monkeypatch):
    fake = FakeGoogle()
    monkeypatch.setattr(google_sheets, "service_account", fake.service_account)
    monkeypatch.setattr(google_sheets, "gspread", fake.gspread)
    return fake


class TestContract:
    def test_account_info(self):
        info = google_sheets._get_account_info("me@x.test", "KEY\\nTEXT")
        assert isinstance(info, dict)
        assert list(info.items()) == [("type", "service_account"), ("private_key", "KEY\\nTEXT"),
                                      ("client_email", "me@x.test"), ("token_uri", TOKEN_URI)]
        assert "client_id" not in info

    def test_calls_in_order(self, fake):
        result = load_gsheets(EMAIL, "KEY", "sheet_ID-1", "123")
        assert result is fake.records
        assert fake.events == ["credentials", "authorize", ("open", "sheet_ID-1"), ("worksheet", 123)]
        kwargs = fake.credentials[0].kwargs
        assert sorted(kwargs) == ["info", "scopes"] and kwargs["scopes"] == [SCOPE]
        assert kwargs["info"] == google_sheets._get_account_info(EMAIL, "KEY")
        assert fake.clients[0].credentials is fake.credentials[0]

    def test_nothing_is_reused(self, fake):
        load_gsheets(EMAIL, "KEY", "s", 7)
        load_gsheets(client_email=EMAIL, private_key="KEY", sheet_id="s", worksheet_id=7)
        first, second = fake.credentials
        assert first is not second and first.kwargs["scopes"] is not second.kwargs["scopes"]
        assert fake.clients[0] is not fake.clients[1]

    @pytest.mark.parametrize("worksheet_id, expected", [("123", 123), (" 123 ", 123), (7, 7), ("-0", 0)])
    def test_worksheet_id(self, fake, worksheet_id, expected):
        load_gsheets(EMAIL, "KEY", "s", worksheet_id)
        assert fake.events[-1] == ("worksheet", expected)

    @pytest.mark.parametrize("worksheet_id, error", [("abc", ValueError), ("1.5", ValueError), (None, TypeError)])
    def test_bad_worksheet_id_fails_after_opening(self, fake, worksheet_id, error):
        with pytest.raises(error):
            load_gsheets(EMAIL, "KEY", "s", worksheet_id)
        assert fake.events == ["credentials", "authorize", ("open", "s")]

    @pytest.mark.parametrize("sheet_id, error, text", [
        ("", ValueError, "sheet_id must not be empty."),
        ("abc/def", ValueError, "Invalid sheet_id: character '/' at position 3 is not allowed"),
        ("-----BEGIN PRIVATE KEY-----\nSECRET", ValueError, "Invalid sheet_id: character ' ' at position 10 "),
        ("../../drive/v3/files", ValueError, "Invalid sheet_id"),
        ("abc?alt=media", ValueError, "Invalid sheet_id"),
        ("abc def", ValueError, "Invalid sheet_id"),
        ("abc%2F", ValueError, "Invalid sheet_id"),
        ("abc\n", ValueError, "Invalid sheet_id"),
        ("ab\u0441", ValueError, "Invalid sheet_id"),
        (None, TypeError, "sheet_id must be a string, not NoneType."),
    ])
    def test_sheet_id_refused_before_any_work(self, fake, sheet_id, error, text):
        with pytest.raises(error, match=None) as info:
            load_gsheets(EMAIL, "KEY", sheet_id, "1")
        assert str(info.value).startswith(text) and "SECRET" not in str(info.value)
        assert fake.events == []
        with pytest.raises(error):
            google_sheets._get_sheet(SimpleNamespace(open_by_key=fake.events.append), sheet_id)
        assert fake.events == []

    def test_errors_pass_through(self, fake, monkeypatch):
        class Missing(Exception):
            pass

        def open_by_key(key):
            raise Missing(key)

        monkeypatch.setattr(fake.gspread, "authorize", lambda credentials: SimpleNamespace(open_by_key=open_by_key))
        with pytest.raises(Missing):
            load_gsheets(EMAIL, "KEY", "s", "1")


@pytest.fixture(scope="module")
def key_pair():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    return pem, key.public_key()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class FakeEndpoints:
    """The token endpoint and the Sheets API, served over HTTP on 127.0.0.1. The token endpoint checks the
    signed assertion with the service account's public key; the Sheets API wants the token it issued."""

    HOSTS = ("oauth2.googleapis.com", "sheets.googleapis.com")

    def __init__(self, public_key):
        self.public_key = public_key
        self.seen, self.refused, self.claims = [], [], []
        self.token = "token-" + base64.urlsafe_b64encode(time.time_ns().to_bytes(8, "big")).decode()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                fake.seen.append(("POST", self.path))
                form = parse_qs(self.rfile.read(int(self.headers["Content-Length"])).decode())
                if self.path != "/oauth2.googleapis.com/token" or not fake.valid_assertion(form):
                    return self.reply(400, {"error": "invalid_grant"})
                self.reply(200, {"access_token": fake.token, "expires_in": 3600, "token_type": "Bearer"})

            def do_GET(self):
                fake.seen.append(("GET", self.path))
                if self.headers.get("Authorization") != f"Bearer {fake.token}":
                    return self.reply(401, {"error": {"code": 401, "message": "unauthenticated", "status": "X"}})
                path = urlsplit(self.path).path
                if path == "/sheets.googleapis.com/v4/spreadsheets/book_1":
                    return self.reply(200, {
                        "spreadsheetId": "book_1", "properties": {"title": "Book"},
                        "sheets": [{"properties": {"sheetId": 0, "title": "Other", "index": 0}},
                                   {"properties": {"sheetId": 123, "title": "Data", "index": 1,
                                                   "gridProperties": {"rowCount": 3, "columnCount": 2}}}]})
                if path.startswith("/sheets.googleapis.com/v4/spreadsheets/book_1/values/"):
                    return self.reply(200, {"range": "Data!A1:B3", "majorDimension": "ROWS",
                                            "values": [["name", "score"], ["ada", "3"], ["bob", "4"]]})
                self.reply(404, {"error": {"code": 404, "message": "not found", "status": "NOT_FOUND"}})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def valid_assertion(self, form):
        if form.get("grant_type") != ["urn:ietf:params:oauth:grant-type:jwt-bearer"]:
            return False
        header, payload, signature = form["assertion"][0].split(".")
        try:
            self.public_key.verify(b64url_decode(signature), f"{header}.{payload}".encode(), padding.PKCS1v15(),
                                   hashes.SHA256())
        except Exception:
            return False
        claims = json.loads(b64url_decode(payload))
        self.claims.append(claims)
        return (json.loads(b64url_decode(header))["alg"] == "RS256" and claims["iss"] == EMAIL
                and claims["aud"] == TOKEN_URI and claims["scope"] == SCOPE and claims["exp"] > time.time())

    def route(self, original_send):
        """An adapter send that takes the two hosts to the loopback server and refuses every other host."""
        port = self.server.server_address[1]

        def send(adapter, request, **kwargs):
            parts = urlsplit(request.url)
            if parts.scheme != "https" or parts.hostname not in self.HOSTS:
                self.refused.append(request.url)
                raise requests.exceptions.ConnectionError(f"refused: {parts.hostname}")
            query = f"?{parts.query}" if parts.query else ""
            request.url = f"http://127.0.0.1:{port}/{parts.hostname}{parts.path}{query}"
            return original_send(adapter, request, **kwargs)

        return send


@pytest.fixture
def endpoints(key_pair, monkeypatch):
    fake = FakeEndpoints(key_pair[1])
    fake.thread.start()
    monkeypatch.setattr(requests.adapters.HTTPAdapter, "send", fake.route(requests.adapters.HTTPAdapter.send))
    yield fake
    fake.server.shutdown()
    fake.server.server_close()


class TestEndToEnd:
    def test_loads_records(self, key_pair, endpoints):
        records = load_gsheets(EMAIL, key_pair[0], "book_1", "123")
        assert records == [{"name": "ada", "score": 3}, {"name": "bob", "score": 4}]
        assert endpoints.seen[0] == ("POST", "/oauth2.googleapis.com/token")
        assert endpoints.seen[1][1].startswith("/sheets.googleapis.com/v4/spreadsheets/book_1")
        assert any("/values/" in path for _, path in endpoints.seen)
        assert endpoints.refused == []
        assert len(endpoints.claims) == 1

    def test_every_call_authenticates_anew(self, key_pair, endpoints):
        load_gsheets(EMAIL, key_pair[0], "book_1", 123)
        load_gsheets(EMAIL, key_pair[0], "book_1", 123)
        assert [entry for entry in endpoints.seen if entry[0] == "POST"] == [
            ("POST", "/oauth2.googleapis.com/token")] * 2

    def test_unknown_worksheet_and_spreadsheet(self, key_pair, endpoints):
        import gspread

        with pytest.raises(gspread.exceptions.WorksheetNotFound):
            load_gsheets(EMAIL, key_pair[0], "book_1", "99")
        with pytest.raises(gspread.exceptions.SpreadsheetNotFound):
            load_gsheets(EMAIL, key_pair[0], "other_book", "1")

    def test_rejected_signature(self, endpoints):
        other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        pem = other.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()).decode()
        with pytest.raises(Exception) as info:
            load_gsheets(EMAIL, pem, "book_1", "123")
        assert "invalid_grant" in str(info.value)
        assert all(method == "POST" for method, _ in endpoints.seen)
        assert pem not in "".join(traceback.format_exception(info.value))


class TestPrivateKeyStaysHidden:
    def test_representation(self):
        info = google_sheets._get_account_info(EMAIL, "SECRET-KEY-TEXT")
        assert "SECRET-KEY-TEXT" not in repr(info) and "SECRET-KEY-TEXT" not in str(info)
        assert info["private_key"] == "SECRET-KEY-TEXT"

    def test_unusable_key(self, endpoints):
        secret = "-----BEGIN PRIVATE KEY-----\nNOT-A-REAL-KEY-SECRET\n-----END PRIVATE KEY-----\n"
        with pytest.raises(Exception) as info:
            load_gsheets(EMAIL, secret, "book_1", "1")
        assert "NOT-A-REAL-KEY-SECRET" not in "".join(traceback.format_exception(info.value))
        assert endpoints.seen == []

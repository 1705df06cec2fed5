import enum
import http.client
import http.server
import inspect
import ipaddress
import logging
import sys
import threading
import unicodedata
import urllib.parse
import urllib.request

import pytest

from vexa_core.constants import EventLevel, EventType, LogMode
from vexa_core.utils import validation
from vexa_core.utils.validation import LOCALHOSTS, SAFE_URL_SCHEMES, is_valid_url, validate_enum, validate_string_enum


class TestIsValidUrl:
    @pytest.mark.parametrize(
        "url",
        [
            "http://example.com",
            "https://example.com/path?q=1#frag",
            "HTTP://Example.COM",
            "https://user:pw@example.com:8443/x",
            "http://8.8.8.8",
            "http://[2606:4700:4700::1111]/",
            "http://[::ffff:8.8.8.8]/",
            "http://224.example/",
            "http://localhost.example.com/",
            "http://1.2.3.4.5/",
        ],
    )
    def test_accepted(self, url):
        assert is_valid_url(url) is True

    @pytest.mark.parametrize(
        "url",
        [
            "ftp://example.com",
            "file:///etc/passwd",
            "data:text/plain,hi",
            "http://",
            "http:///path",
            "example.com",
            "http://[::1",
            "",
            # local names and the listed addresses
            "http://localhost",
            "http://LOCALHOST:8080/",
            "http://localhost./",
            "http://0.0.0.0/",
            "http://127.0.0.1:80/",
            "http://127.0.0.1./",
            # loopback written in the forms the C library's address parser reads
            "http://127.1/",
            "http://127.0.1/",
            "http://2130706433/",
            "http://0x7f000001/",
            "http://0x7f.1/",
            "http://0x7F.0.0.1/",
            "http://0177.0.0.1/",
            "http://0177.1/",
            "http://017700000001/",
            "http://0/",
            # private, link-local, shared, reserved, multicast, broadcast
            "http://10.0.0.5/",
            "http://012.0.0.5/",
            "http://192.168.1.1/",
            "http://172.16.0.1/",
            "http://169.254.169.254/latest/meta-data",
            "http://100.64.0.1/",
            "http://240.0.0.1/",
            "http://224.0.0.1/",
            "http://255.255.255.255/",
            # IPv6
            "http://[::1]/",
            "http://[::]/",
            "http://[fe80::1]/",
            "http://[fc00::1]/",
            "http://[fd12:3456::1]/",
            "http://[ff02::1]/",
            "http://[ff0e::1]/",
            "http://[::ffff:127.0.0.1]/",
            "http://[::ffff:7f00:1]/",
            "http://[::ffff:10.0.0.1]/",
            "http://[::ffff:169.254.169.254]/",
            "http://[2001:db8::1]/",
        ],
    )
    def test_refused(self, url):
        assert is_valid_url(url) is False

    @pytest.mark.parametrize("value", [None, 5, b"http://example.com", ["http://example.com"]])
    def test_not_text(self, value):
        assert is_valid_url(value) is False

    def test_interrupt_passes(self, monkeypatch):
        def interrupted(text):
            raise KeyboardInterrupt

        monkeypatch.setattr(validation, "urlparse", interrupted)
        with pytest.raises(KeyboardInterrupt):
            is_valid_url("http://example.com")

    def test_constants(self):
        assert SAFE_URL_SCHEMES == ("http", "https")
        assert LOCALHOSTS == ("localhost", "0.0.0.0", "127.0.0.1")

    def test_docstring_says_names_are_not_resolved(self):
        assert "without a DNS look-up" in " ".join(is_valid_url.__doc__.split())

    # The names that the usual hosts files give to the loopback address.
    @pytest.mark.parametrize("url, expected", [
        ("http://localhost.localdomain/", False),
        ("http://LocalHost.LocalDomain./x", False),
        ("http://localhost.localdomain:8080/", False),
        ("http://ip6-localhost/", False),
        ("http://IP6-LOCALHOST.:443/", False),
        ("http://ip6-loopback/", False),
        ("https://user@Ip6-Loopback.:8443/x?q=1", False),
        ("http://ip6%2dloopback/", False),
        ("http://localhost4/", False),
        ("http://LOCALHOST4.:8080/", False),
        ("http://localhost4.localdomain4/", False),
        ("https://user:pw@LocalHost4.LocalDomain4.:443/x", False),
        ("http://localhost6/", False),
        ("http://user@Localhost6./", False),
        ("http://localhost6.localdomain6:8080/", False),
        ("http://LOCALHOST6.LOCALDOMAIN6./", False),
        ("http://foo.localhost.localdomain/", False),
        ("http://a.b.LocalHost.LocalDomain.:80/x", False),
        ("http://user@x.localhost.localdomain./", False),
        ("http://localhost.my.domain/", False),
        ("http://LocalHost.My.Domain./x", False),
        ("http://localhost.my.domain:8080/", False),
        ("https://user:pw@LOCALHOST.MY.DOMAIN.:443/", False),
        ("http://localhost%2emy.domain/", False),
        ("http://my.domain/", True),
        ("http://localhost.my.domain.example.com/", True),
        ("http://localhost.my.domains/", True),
        ("http://mylocalhost.com/", True),
        ("http://localhost4.example.com/", True),
        ("http://mylocalhost6.net/", True),
        ("http://localhost6.localdomain6.example/", True),
        ("http://localhost4.localdomain/", True),
        ("http://foolocalhost.localdomain/", True),
        ("http://localhost-news.example/", True),
        ("http://localhost.localdomain.example/", True),
        ("http://ip6-localhost.example/", True),
        ("http://my-ip6-loopback/", True),
    ])
    def test_loopback_names(self, url, expected):
        assert is_valid_url(url) is expected

    # The loopback names of another family of hosts files, and the names that the system's name-service
    # modules give to the default router, this machine's outbound address and the resolver's local stubs.
    LOCAL_NAMES = ["ipv6-localhost", "ipv6-loopback", "_gateway", "_outbound", "_localdnsstub", "_localdnsproxy"]

    @pytest.mark.parametrize("url", [
        spelling.format(name=name, upper=name.upper(), title=name.title())
        for name in LOCAL_NAMES
        for spelling in [
            "http://{name}/",
            "http://{upper}/",
            "http://{name}./",
            "http://{title}.:8080/x",
            "https://user@{name}:443/",
            "https://user:pw@{upper}.:8443/x?q=1",
        ]
    ])
    def test_names_of_this_machine_its_router_and_its_resolver(self, url):
        assert is_valid_url(url) is False

    @pytest.mark.parametrize("url", [
        "http://%5fgateway/",
        "http://%5FOutbound./",
        "http://ipv6%2dlocalhost:80/",
        "http://\uff3fgateway/",
        "http://\uff3flocaldnsstub\u3002/",
    ])
    def test_names_encoded_or_mapped(self, url):
        assert is_valid_url(url) is False

    @pytest.mark.parametrize("url", [
        "http://ipv6-localhost.example.com/",
        "http://ipv6-loopback.example/",
        "http://my-ipv6-localhost/",
        "http://my_gateway.example.com/",
        "http://_gateway.example.com/",
        "http://gateway/",
        "http://gateway.example.com:8080/",
        "http://outbound/",
        "http://localdnsstub/",
        "http://_localdnsproxy.example.net/",
    ])
    def test_names_that_only_contain_them(self, url):
        assert is_valid_url(url) is True

    def test_docstring_names_what_is_refused(self):
        doc = " ".join(is_valid_url.__doc__.split())
        for name in ["localhost", "localhost.localdomain", "ip6-localhost", "localhost.my.domain", *self.LOCAL_NAMES]:
            assert f'"{name}"' in doc
        assert "urlparse(text).port" in doc
        assert "fullwidth colon" in doc


# IPv6 addresses that stand for an IPv4 address, and the ranges where Python releases disagree about
# what is private, with the answer that must hold on every interpreter.
ADDRESS_ANSWERS = [
    # 6to4, by the IPv4 address it carries
    ("2002:808:808::1", True),
    ("2002:808:808:1:2:3:4:5", True),
    ("2002:a00:1::1", False),
    ("2002:7f00:1::", False),
    ("2002:6440:1::1", False),
    ("2002:c000:8::1", False),
    ("2002:c000:9::1", True),
    ("2002:c0a8:101::1", False),
    ("2002:e000:1::1", False),
    # NAT64, well-known prefix, by the IPv4 address it carries; the local-use prefix is not global
    ("64:ff9b::8.8.8.8", True),
    ("64:ff9b::10.0.0.1", False),
    ("64:ff9b::192.0.0.170", False),
    ("64:ff9b:1::8.8.8.8", False),
    # IPv4-compatible
    ("::8.8.8.8", True),
    ("::127.0.0.1", False),
    ("::100.64.0.1", False),
    ("::1", False),
    ("::", False),
    # IPv4-mapped
    ("::ffff:8.8.8.8", True),
    ("::ffff:192.0.0.8", False),
    # 192.0.0.0/24: not global, but for two anycast addresses
    ("192.0.0.8", False),
    ("192.0.0.9", True),
    ("192.0.0.10", True),
    ("192.0.0.11", False),
    ("192.0.0.171", False),
    ("192.0.0.255", False),
    ("192.0.1.1", True),
    # 2001::/23: not global, but for the ranges the registry marks globally reachable
    ("2001::1", False),
    ("2001:1::1", True),
    ("2001:1::2", True),
    ("2001:1::3", True),
    ("2001:1::4", False),
    ("2001:2::1", False),
    ("2001:3::1", True),
    ("2001:4:112::1", True),
    ("2001:10::1", False),
    ("2001:20::1", True),
    ("2001:2f:ffff:ffff:ffff:ffff:ffff:ffff", True),
    ("2001:30::1", True),
    ("2001:200::1", True),
    ("2001:db8::1", False),
    # 3fff::/20, documentation
    ("3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", True),
    ("3fff::", False),
    ("3fff::1", False),
    ("3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", False),
    ("3fff:1000::", True),
    # 192.88.99.0/24, the retired 6to4 relay anycast block, in every form that carries it
    ("192.88.98.255", True),
    ("192.88.99.0", False),
    ("192.88.99.1", False),
    ("192.88.99.255", False),
    ("192.88.100.0", True),
    ("::ffff:192.88.99.1", False),
    ("2002:c058:6301::1", False),
    ("64:ff9b::192.88.99.1", False),
    ("::192.88.99.1", False),
]


def address_url(address):
    return f"http://[{address}]:8080/" if ":" in address else f"http://{address}:8080/"


class TestIsValidUrlOnEveryInterpreter:
    @pytest.mark.parametrize("address, expected", ADDRESS_ANSWERS)
    def test_address(self, address, expected):
        assert is_valid_url(address_url(address)) is expected

    # Whatever registry copy the interpreter's ipaddress module carries, the answers stay.
    @pytest.mark.parametrize("private", [True, False])
    def test_answers_do_not_follow_the_interpreters_registry(self, monkeypatch, private):
        for cls in (ipaddress.IPv4Address, ipaddress.IPv6Address):
            monkeypatch.setattr(cls, "is_private", property(lambda self: private))
            monkeypatch.setattr(cls, "is_global", property(lambda self: not private))
        assert [is_valid_url(address_url(a)) for a, _ in ADDRESS_ANSWERS] == [e for _, e in ADDRESS_ANSWERS]


class LoopbackHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"loopback")

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def loopback_port():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LoopbackHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


def via_urllib(url):
    return urllib.request.urlopen(url, timeout=5).read()


def via_http_client(url):
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=5)
    try:
        connection.request("GET", parts.path or "/")
        return connection.getresponse().read()
    finally:
        connection.close()


def via_httpx(url):
    import httpx
    return httpx.get(url, timeout=5).content


def via_requests(url):
    import requests
    return requests.get(url, timeout=5).content


CLIENTS = [via_urllib, via_http_client, via_httpx, via_requests]


class TestIsValidUrlAsClientsReadIt:
    # Each of these reaches the loopback server through at least one real client.
    @pytest.mark.parametrize("url", [
        "http://%31%32%37.0.0.1:{port}/",
        "http://%6c%6f%63%61%6c%68%6f%73%74:{port}/",
        "http://１２７.０.０.１:{port}/",
        "http://127。0。0。1:{port}/",
        "http://①②⑦.⓪.⓪.①:{port}/",
        "http://𝟏𝟐𝟕.𝟎.𝟎.𝟏:{port}/",
        "http://０:{port}/",
        "http://127.0.0.1:{port}\\@evil.example/",
        "http://127.1:{port}/",
        "http://[::ffff:127.0.0.1]:{port}/",
        "http://127.0.0.1%3A{port}/",
        "http://localhost%3a{port}/",
        "http://2130706433%3A{port}/",
    ])
    def test_refused_where_a_client_reaches_this_machine(self, loopback_port, url):
        url = url.format(port=loopback_port)
        reached = []
        for client in CLIENTS:
            try:
                if client(url) == b"loopback":
                    reached.append(client.__name__)
            except Exception:  # a client that refuses the URL, or is not installed
                pass
        assert reached, "no client reaches the loopback server: the row tests nothing"
        assert is_valid_url(url) is False

    def test_urllib_reads_the_port_out_of_the_decoded_host(self, loopback_port):
        url = f"http://127.0.0.1%3A{loopback_port}/"
        assert via_urllib(url) == b"loopback"
        assert is_valid_url(url) is False

    @pytest.mark.parametrize("url", [
        "http://foo.localhost/",
        "http://a.b.LOCALHOST./x",
        "http://%66oo.localhost/",
        "http://localhost%2e/",
        "http://%2531%2532%2537.0.0.1/",
        "http://127.0.0.1\\@example.com/",
        "http://[2002:7f00:1::]/",
        "http://[2002:a00:1::1]/",
        "http://[64:ff9b::127.0.0.1]/",
        "http://[fec0::1]/",
        "http://[feff::1]/",
        "http://loc\u00adalhost/",
        # an authority's delimiters, percent-encoded in the host
        "http://127.0.0.1%3A8080/",
        "http://127.0.0.1%3a8080/",
        "http://127.0.0.1%3A/",
        "http://%5B::1%5D:8080/",
        "http://%5b::1%5d/",
        "http://localhost%3A80/",
        "http://2130706433%3A80/",
        "http://169.254.169.254%3A80/latest/meta-data",
        "http://10.0.0.1%3A8080/",
        "http://%5B::ffff:127.0.0.1%5D:8080/",
        "http://%5Bfd00::1%5D/",
        "http://127.0.0.1%253A80/",
        "http://user:pw@127.0.0.1%3A8080/",
        "http://example.com%40127.0.0.1/",
        "http://127.0.0.1%2F/",
        "http://127.0.0.1%23/",
        "http://127.0.0.1%3F/",
        "http://localhost%20/",
        "http://localhost%00/",
        "http://example.com%3A8080/",
        # a blank or a control character in the host as written
        "http://a b.example/",
        "http://localhost\x1f/",
        "http://localhost\x00/",
        "http://example.com\x7f/",
        "http://exa mple.com:8080/",
        "http://user@8.8.8.8\x0b/",
    ])
    def test_refused(self, url):
        assert is_valid_url(url) is False

    @pytest.mark.parametrize("url", [
        "http://127.0.0.1:80@evil.com/",
        "http://evil.com#@127.0.0.1/",
        "http://evil.com/a\\b",
        "https://bücher.example/",
        "https://xn--bcher-kva.example/",
        "https://例え.テスト/パス",
        "http://%65xample.com/",
        "http://[2002:808:808::1]/",
        "http://93.184.216.34/",
        # encoded letters in a host, and encoded delimiters outside the host
        "http://exa%6Dple.com/",
        "http://%65%78%61%6d%70%6c%65.com:8080/",
        "http://example.com/%3A8080/",
        "http://example.com/%5B::1%5D:8080/",
        "http://example.com/?next=http://127.0.0.1%3A80/",
        "http://example.com/#127.0.0.1%3A80",
        "http://user%3Apw@example.com/",
        "http://8.8.8.8/%3A80",
        "http://[2606:4700:4700::1111]:8080/%5B::1%5D",
        "http://example.com/a b",
        "http://example.com/?q=\x1f",
    ])
    def test_accepted(self, url):
        assert is_valid_url(url) is True


class TestIsValidUrlPort:
    # urlparse ends the host at the first ":", while urllib hands the whole authority to http.client,
    # which takes the port after the last one: where the standard library's fetch goes, without connecting.
    @pytest.mark.parametrize("url, parsed_host, fetched", [
        ("http://fd00::1:8080/", "fd00", ("fd00::1", 8080)),
        ("http://fec0::1:80/", "fec0", ("fec0::1", 80)),
        ("http://fd12:3456:789a:1::1:443/", "fd12", ("fd12:3456:789a:1::1", 443)),
        ("http://fd00:ec2::254:80/latest/meta-data/", "fd00", ("fd00:ec2::254", 80)),
        ("http://fe80::1%25eth0:8080/", "fe80", ("fe80::1%eth0", 8080)),
        ("http://user@fd00::1:443/", "fd00", ("user@fd00::1", 443)),
        ("http://example.com:80:90/", "example.com", ("example.com:80", 90)),
        ("http://%EF%BC%9A:1:8080/", "%EF%BC%9A", ("\uff1a:1", 8080)),
    ])
    def test_where_the_standard_librarys_fetch_goes(self, url, parsed_host, fetched):
        parsed = urllib.parse.urlparse(url)
        assert parsed.hostname == parsed_host
        with pytest.raises(ValueError):
            parsed.port
        connection = http.client.HTTPConnection(urllib.request.Request(url).host)
        assert (connection.host, connection.port) == fetched
        assert connection.sock is None
        assert is_valid_url(url) is False

    # The parser keeps what lies between "[" and "]" and drops the text around it, or reads the host as "]".
    @pytest.mark.parametrize("url, parsed_host", [
        ("http://[2001:4860:4860::8888]x:80/", "2001:4860:4860::8888"),
        ("http://[2001:4860:4860::8888]x/", "2001:4860:4860::8888"),
        ("http://[2001:4860:4860::8888]]/", "2001:4860:4860::8888"),
        ("http://x[2001:4860:4860::8888]/", "2001:4860:4860::8888"),
        ("http://user@x[2001:4860:4860::8888]:80/", "2001:4860:4860::8888"),
        ("http://[::1%@]/", "]"),
        ("http://[::1%@]:80/", "]"),
        # a "[" after the last "@" that no "]" closes
        ("http://[::1]@[127.0.0.1:8080/", "127.0.0.1:8080"),
        ("http://[::1]@[[::1]:8080/", "[::1"),
        ("http://[2606:4700:4700::1111]@[8.8.8.8/", "8.8.8.8"),
        ("http://[::1]@[example.com/", "example.com"),
        ("http://[::1]@[[2001:4860:4860::8888]]/", "[2001:4860:4860::8888"),
    ])
    def test_text_the_parser_drops_around_the_brackets(self, url, parsed_host):
        assert urllib.parse.urlparse(url).hostname == parsed_host
        assert is_valid_url(url) is False

    @pytest.mark.parametrize("url", [
        "http://[::1]@example.com/",
        "http://[::1]@[2606:4700:4700::1111]:8080/",
        "http://[2001:4860:4860::8888]@[2606:4700:4700::1111]/",
    ])
    def test_brackets_in_the_user_information_accepted(self, url):
        assert is_valid_url(url) is True

    def test_the_socket_layer_maps_the_fullwidth_colon(self):
        # What the socket layer does with a text host before it resolves it: "\uff1a:1" becomes ::1.
        assert "\uff1a:1".encode("idna") == b"::1"

    @pytest.mark.parametrize("url", [
        "http://fd00::1:8080/",
        "http://fec0::1:80/",
        "http://fd12:3456:789a:1::1:443/",
        "http://user@fd00::1:443/",
        "http://example.com:80:90/",
        "http://example.com:8o/",
        "http://example.com:99999/",
        "http://%EF%BC%9A:1:8080/",
        "http://fd00::1/",
        "http://FD00::1:8080/x?q=1",
        "https://user:pw@fd00::1:443/",
        "http://fe80::1%25eth0:8080/",
        "http://fd00:ec2::254:80/latest/meta-data/",
        "http://example.com:65536/",
        "http://example.com:-1/",
        "http://example.com:+80/",
        "http://example.com:%38%30/",
        "http://example.com:\uff18\uff10/",
        "http://[2001:4860:4860::8888]:80:90/",
        "http://[2001:4860:4860::8888]:99999/",
    ])
    def test_unreadable_port_refused(self, url):
        assert is_valid_url(url) is False

    @pytest.mark.parametrize("url", [
        "http://example.com:8080/",
        "http://example.com:/",
        "http://example.com:0/",
        "http://example.com:0080/",
        "http://example.com:65535/",
        "https://user:pw@example.com:8443/x",
        "http://[2001:4860:4860::8888]:443/",
        "http://[2001:4860:4860::8888]:80/",
        "http://[2001:4860:4860::8888]/",
        "http://user@[2001:4860:4860::8888]:80/",
        "http://[2001:4860:4860::8888]:/",
        "http://8.8.8.8:53/",
        "http://example.com/a:b:c",
        "http://example.com/?next=fd00::1:8080",
    ])
    def test_readable_port_accepted(self, url):
        assert is_valid_url(url) is True


class TestIsValidUrlMappedDelimiters:
    def test_the_mappings_make_the_ascii_delimiters(self):
        import idna
        assert "127.0.0.1\uff1a8080".encode("idna") == b"127.0.0.1:8080"
        assert "\uff3b::1\uff3d".encode("idna") == b"[::1]"
        assert idna.uts46_remap("127.0.0.1\uff3b8080", std3_rules=False) == "127.0.0.1[8080"
        assert idna.uts46_remap("a\uff05b\uff20c", std3_rules=False) == "a%b@c"

    @pytest.mark.parametrize("url", [
        "http://127.0.0.1%EF%BC%9A8080/",
        "http://127.0.0.1\uff1a8080/",
        "http://127.0.0.1\uff3b8080/",
        "http://%EF%BC%BB::1%EF%BC%BD/",
        "http://%EF%BC%BB%EF%BC%9A%EF%BC%9A1%EF%BC%BD/",
        "http://localhost%EF%BC%9A80/",
        "http://LOCALHOST%ef%bc%9a80/",
        "http://127.0.0.1%EF%B9%958080/",
        "http://127.0.0.1%EF%B8%938080/",
        "http://127.0.0.1\uff3d/",
        "http://127.0.0.1%EF%BC%85/",
        "http://127.0.0.1\uff053A8080/",
        "http://example.com%EF%BC%A0127.0.0.1/",
        "http://example.com%EF%B9%AB127.0.0.1/",
        "http://example.com%EF%BC%8F/",
        "http://127.0.0.1%25EF%25BC%259A8080/",
        "http://user:pw@127.0.0.1%EF%BC%9A8080/",
        "http://exa%6Dple.com\uff1a8080/",
    ])
    def test_refused(self, url):
        assert is_valid_url(url) is False

    @pytest.mark.parametrize("url", [
        "http://m\u00fcnchen.de/",
        "http://M\u00dcNCHEN.DE:8080/",
        "http://exa%6Dple.com/",
        "http://m%C3%BCnchen.de/",
        "http://xn--mnchen-3ya.de/",
        "http://\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45.com/",
        "https://\u4f8b\u3048\u3002\u30c6\u30b9\u30c8/",
        "http://example.com/\uff1a8080",
        "http://example.com/?q=%EF%BC%9A",
    ])
    def test_accepted(self, url):
        assert is_valid_url(url) is True


# Every character for which str.isspace() is true or whose Unicode category is Cc, by the interpreter's tables.
BLANKS_AND_CONTROLS = [
    chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace() or unicodedata.category(chr(c)) == "Cc"
]


def percent_encoded(text):
    return urllib.parse.quote(text, safe="")


class TestIsValidUrlBlanksAndControls:
    @pytest.mark.parametrize("form", [
        "http://169.254.169.254{c}",
        "http://{c}169.254.169.254",
        "http://example.com{c}",
        "http://{c}example.com/",
        "http://exa{c}mple.com/",
        "http://m\u00fcnchen.de{c}",
        "https://user:pw@example.com{c}:8443/x",
        "http://[2606:4700:4700::1111%{c}]/",
    ])
    def test_in_the_host_as_written(self, form):
        # Tab, carriage return and line feed included: the parser deletes them before it reads the host.
        assert [c for c in BLANKS_AND_CONTROLS if is_valid_url(form.format(c=c))] == []

    @pytest.mark.parametrize("form, encode", [
        ("http://exa{c}mple.com/", percent_encoded),
        ("http://example.com{c}", percent_encoded),
        ("http://{c}8.8.8.8/", percent_encoded),
        ("http://m%C3%BCnchen.de{c}/", percent_encoded),
        ("http://exa{c}mple.com/", lambda c: percent_encoded(percent_encoded(c))),
    ])
    def test_in_the_host_once_percent_decoded(self, form, encode):
        assert [c for c in BLANKS_AND_CONTROLS if is_valid_url(form.format(c=encode(c)))] == []

    # The mappings of non-ASCII hosts turn these spacing marks into a blank and a combining mark.
    @pytest.mark.parametrize("mark", ["\u00a8", "\u00af", "\u00b4", "\u02d8", "\u1fbd", "\u309b", "\uffe3"])
    @pytest.mark.parametrize("form", ["http://exa{c}mple.com/", "http://example.com{c}"])
    def test_made_by_a_mapping(self, form, mark):
        assert is_valid_url(form.format(c=mark)) is False
        assert is_valid_url(form.format(c=percent_encoded(mark))) is False

    # urllib strips the whole URL with str.strip() before it reads it, so where no path follows the host,
    # it goes to the host in front of the character (read here without connecting).
    @pytest.mark.parametrize("blank", ["\x85", "\u1680", "\u2028", "\u2029", "\u3000", "\x1c"])
    @pytest.mark.parametrize("host", ["169.254.169.254", "127.0.0.1", "localhost", "192.168.1.1"])
    def test_where_urllib_goes(self, host, blank):
        url = f"http://{host}{blank}"
        assert urllib.parse.urlparse(url).hostname == host + blank
        assert urllib.request.Request(url).host == host
        assert is_valid_url(url) is False

    @pytest.mark.parametrize("form", [
        "https://example.com/a{c}b",
        "https://example.com/path{c}",
        "https://example.com/?q={c}",
        "https://example.com/#{c}",
        "https://example.com/a{c}b?q={c}#{c}",
        "https://[2606:4700:4700::1111]/{c}",
        "https://b\u00fccher.example/{c}",
    ])
    def test_outside_the_host_accepted(self, form):
        assert [c for c in BLANKS_AND_CONTROLS if not is_valid_url(form.format(c=c))] == []

    @pytest.mark.parametrize("form", [
        "https://us{c}er@example.com/",
        "https://user:p{c}w@example.com:8443/x",
    ])
    def test_percent_encoded_in_the_user_information_accepted(self, form):
        assert [c for c in BLANKS_AND_CONTROLS if not is_valid_url(form.format(c=percent_encoded(c)))] == []

    @pytest.mark.parametrize("url", [
        "https://b\u00fccher.example/",
        "https://\u4f8b\u3048.\u30c6\u30b9\u30c8/\u30d1\u30b9",
        "http://m%C3%BCnchen.de/",
        "http://exam\u00adple.com/",
        "http://user%3Apw@example.com/",
        "http://[2606:4700:4700::1111]/",
        "http://[2606:4700:4700::1111]:8080/a\u2028b",
        "https://example.com/a\u2028b",
    ])
    def test_public_controls_accepted(self, url):
        assert is_valid_url(url) is True

    def test_docstring_names_the_rule(self):
        doc = " ".join(is_valid_url.__doc__.split())
        assert "`str.isspace()`" in doc and "Cc" in doc


def dotted(*labels):
    return ".".join(labels)


class TestIsValidUrlHostLength:
    @pytest.mark.parametrize("host, expected", [
        (dotted("a" * 63, "com"), True),
        (dotted("a" * 64, "com"), False),
        (dotted("a" * 63, "a" * 63, "a" * 63, "a" * 61), True),
        (dotted("a" * 63, "a" * 63, "a" * 63, "a" * 61) + ".", True),
        (dotted("a" * 63, "a" * 63, "a" * 63, "a" * 62), False),
        ("a" * 300, False),
        ("%61" * 64 + ".com", False),
        ("é" * 1_000_000, False),
        (("é" * 5 + ".") * 200_000 + "com", False),
        ("%C3%A9" * 200_000, False),
        # The mappings delete these code points, so padding made of them keeps a short name short.
        ("exam" + "\u00ad" * 5_000 + "ple.com", True),
        ("exam" + "%C2%AD" * 5_000 + "ple.com", True),
        ("ex\u200bam\ufe0fple" + "\U000e0100" * 2_000 + ".com", True),
        ("local" + "\u00ad" * 5_000 + "host", False),
        ("local" + "%C2%AD" * 5_000 + "host", False),
        ("127.0.0.1" + "\u200b" * 5_000, False),
        ("10\u2060.0.0.1" + "\ufeff" * 5_000, False),
    ])
    def test_host(self, host, expected):
        assert is_valid_url(f"http://{host}/x") is expected

    def test_padding_is_what_a_client_deletes(self):
        host = "exam" + "\u00ad" * 5_000 + "ple.com"
        assert host.encode("idna") == b"example.com"

    def test_long_path_and_query(self):
        assert is_valid_url("https://example.com/" + "a" * 2_000_000 + "?q=" + "%3A" * 1000) is True


class TestIsValidUrlModuleTables:
    # The module's patterns are read at each call, so a test may replace one; what the replacement's method
    # returns is then used as any Python value is: an answer, or an error that gives False.
    SCRIPT = r"""
import gc
from vexa_core.utils import validation

class Replaced:
    def __init__(self, original, method, change):
        self.original, self.method, self.change = original, method, change

    def __getattr__(self, name):
        attr = getattr(self.original, name)
        if name != self.method:
            return attr
        return lambda *args, **kwargs: self.change(attr(*args, **kwargs))

setattr(validation, NAME, Replaced(getattr(validation, NAME), METHOD, CHANGE))
for _ in range(2):
    print(validation.is_valid_url(URL))
    gc.collect()
"""

    SIXTEEN_LABELS = ".".join("abcdefghijklmnop")

    @pytest.mark.parametrize("name, method, change, host, expected", [
        ("_HOST_DOTS", "split", "tuple", SIXTEEN_LABELS, True),
        ("_HOST_DOTS", "split", "tuple", SIXTEEN_LABELS + ".", True),
        ("_HOST_DOTS", "split", "lambda labels: [label.encode() for label in labels]", "example.com", True),
        ("_HOST_DOTS", "split", "lambda labels: [len(label) for label in labels]", "example.com", False),
        ("_IGNORED_IN_HOSTS", "sub", "str.encode", "example.com", False),
        ("_IGNORED_IN_HOSTS", "sub", "lambda text: None", "example.com", False),
        ("_NOT_IN_HOST_NAMES", "findall", "lambda found: [1, 2]", "example.com", False),
    ])
    def test_replaced_pattern(self, run_python, name, method, change, host, expected):
        prologue = f"NAME = {name!r}\nMETHOD = {method!r}\nCHANGE = {change}\nURL = {'http://' + host + '/'!r}\n"
        result = run_python(prologue + self.SCRIPT)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == [str(expected)] * 2
        assert is_valid_url(f"http://{host}/") is True


class Colour(enum.Enum):
    RED = "r"
    CRIMSON = "r"
    BLUE = "b"


class TestValidateEnum:
    @pytest.mark.parametrize(
        "enum_type, value",
        [(EventLevel, 2), (EventLevel, EventLevel.FATAL), (EventType, EventType.CODE), (EventType, "code"),
         (LogMode, "json"), (Colour, "r")],
    )
    def test_accepted(self, enum_type, value):
        assert validate_enum(enum_type, value) is None

    @pytest.mark.parametrize(
        "enum_type, value, message",
        [
            (EventLevel, 9, "Invalid EventLevel: 9. Valid values: [0, 1, 2, 3, 4, 5]."),
            (EventLevel, "2", "Invalid EventLevel: '2'. Valid values: [0, 1, 2, 3, 4, 5]."),
            (LogMode, "JSON", "Invalid LogMode: 'JSON'. Valid values: ['text', 'simple', 'json']."),
            (Colour, "g", "Invalid Colour: 'g'. Valid values: ['r', 'b']."),
        ],
    )
    def test_refused(self, enum_type, value, message):
        with pytest.raises(ValueError) as info:
            validate_enum(enum_type, value)
        error = info.value
        assert str(error) == message
        assert error.__cause__ is None and error.__suppress_context__ is True
        assert isinstance(error.__context__, ValueError) and error.__context__ is not error

    def test_context_inside_a_handler(self):
        try:
            raise KeyError("outer")
        except KeyError:
            with pytest.raises(ValueError) as info:
                validate_enum(EventLevel, 7)
        assert isinstance(info.value.__context__, ValueError)

    def test_other_errors_pass(self):
        def not_an_enum(value):
            raise TypeError("nope")

        with pytest.raises(TypeError, match="nope"):
            validate_enum(not_an_enum, 1)

    def test_error_while_listing_values_carries_the_lookup_error(self):
        # int("x") fails with a value error, and int cannot be iterated for the list of valid values.
        with pytest.raises(TypeError) as info:
            validate_enum(int, "x")
        assert isinstance(info.value.__context__, ValueError)
        assert "invalid literal" in str(info.value.__context__)

    def test_signature(self):
        assert list(inspect.signature(validate_enum).parameters) == ["enum_type", "value"]


class TestValidateStringEnum:
    def test_logs_a_warning_on_every_call(self, monkeypatch):
        records = []
        monkeypatch.setattr(validation.logger, "handle", records.append)
        validate_string_enum(EventType, "code")
        with pytest.raises(ValueError, match="Invalid EventType: 'x'"):
            validate_string_enum(EventType, "x")
        assert [(r.levelno, r.getMessage()) for r in records] == [
            (logging.WARNING,
             "`validate_string_enum` is deprecated and will be removed in v0.5. Use `validate_enum` instead."),
        ] * 2

    def test_module_logger(self):
        assert validation.logger.name == "vexa_core.utils.validation"
        assert validation.logger.propagate is False

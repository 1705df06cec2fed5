// vexa_core.adapters.mcp.mcp_server_adapter: an MCP server that re-exposes the tools of an upstream MCP server
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

using namespace vx;

namespace {

/// The module namespace, read at call time so a patched module attribute is seen, and the interned
/// names the functions look up in it.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object asyncio = interned("asyncio"), signal = interned("signal"), anyio = interned("anyio");
    nb::object logging = interned("logging"), httpx = interned("httpx");
    nb::object Parameter = interned("Parameter"), Signature = interned("Signature");
    nb::object ClientSession = interned("ClientSession"), streamable_http_client = interned("streamable_http_client");
    nb::object FastMCP = interned("FastMCP"), TextContent = interned("TextContent");
    nb::object LoggerManager = interned("LoggerManager"), AppStatus = interned("AppStatus");
    nb::object urlsplit = interned("urlsplit"), urlunsplit = interned("urlunsplit");
    nb::object network_errors = interned("_UPSTREAM_NETWORK_ERRORS");
    nb::object transport_errors = interned("_UPSTREAM_TRANSPORT_ERRORS");
    nb::object status_errors = interned("_UPSTREAM_STATUS_ERRORS");
    nb::object startup_delay = interned("_SERVER_STARTUP_DELAY_SEC");
    nb::object uvicorn = interned("uvicorn"), shutdown_timeout = interned("_SERVER_SHUTDOWN_TIMEOUT_SEC");
    nb::object closed_errors = interned("_UPSTREAM_CLOSED_ERRORS");
    nb::object McpError = interned("McpError");
    nb::object ssl_context = interned("_UPSTREAM_SSL_CONTEXT");
    nb::object default_timeout = interned("MCP_DEFAULT_TIMEOUT");
    nb::object default_read_timeout = interned("MCP_DEFAULT_SSE_READ_TIMEOUT");
    nb::object url_pattern = interned("_URL_PATTERN"), url_parts = interned("_URL_PARTS");
    nb::object re = interned("re");
    nb::object unquote = interned("unquote"), unquote_plus = interned("unquote_plus");
    nb::object upstream_redaction = interned("_upstream_redaction");
    nb::object record_factories = interned("_log_record_factories");
    nb::object url_loggers = interned("_URL_LOGGERS"), record_filter = interned("_upstream_record_filter");
    nb::object call_timeout = interned("_UPSTREAM_CALL_TIMEOUT_SEC");
    nb::object RawArgument = interned("_RawArgument");
    nb::object upstream_call = interned("_upstream_call");
    nb::object redact_url = interned("_redact_url"), redact_urls = interned("_redact_urls");
    nb::object UpstreamToolError = interned("UpstreamToolError");
    nb::object MCPToolAdapterConfig = interned("MCPToolAdapterConfig");
    nb::object running_serves = interned("_running_serves"), before_serving = interned("_before_serving");
    nb::object web_server_handlers = interned("_web_server_signal_handlers");
    nb::object on_shutdown_signal = interned("_on_shutdown_signal");
};
using GlobalsRef = State<const Globals>;

// ---- redaction of upstream credentials ----

/// `url` as text with its user information, query and fragment replaced by "***", so that it can be
/// logged: scheme, host, port and path stay readable. Text that does not parse as a URL is hidden whole.
nb::object redact_url(const Globals &g, nb::handle url) {
    nb::object text = nb::str(url);
    nb::object parts;
    try {
        parts = g[g.urlsplit](text);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return nb::str("***");
    }
    bool hidden = false;
    nb::object netloc = parts.attr("netloc");
    if (contains(netloc, nb::str("@"))) {
        netloc = steal(PyUnicode_FromFormat("***@%S", netloc.attr("rpartition")("@")[2].ptr()));
        hidden = true;
    }
    nb::object query = parts.attr("query"), fragment = parts.attr("fragment");
    if (is_true(query)) {
        query = nb::str("***");
        hidden = true;
    }
    if (is_true(fragment)) {
        fragment = nb::str("***");
        hidden = true;
    }
    if (!hidden) return text;
    return g[g.urlunsplit](nb::make_tuple(parts.attr("scheme"), netloc, parts.attr("path"), query, fragment));
}

/// What a part of the upstream URL is, which says where a short one is hidden (see secret_context).
enum class SecretRole : long { credentials, part, userinfo, query, pair, fragment };

// Text at least this long is hidden wherever it stands, in every spelling. Shorter text ("2", "en",
// "json", "true") is no credential that prose can leak, and hiding it wherever it stands would rewrite
// the prose around it ("10 requests" into "***0 requests"): such a part is hidden only where it stands
// as that part of a URL, and a short user, password or query value on its own not at all. A `key=value`
// piece of the query, of any length, goes only where it stands in a URL: its value is hidden on its own,
// and the piece elsewhere is the upstream naming a parameter ("page_size=10 exceeds the maximum"), which
// must read as written. A query of one piece is that piece.
constexpr Py_ssize_t shortest_free_secret = 8;

/// Adds the secret parts of the URL `text` to `parts`, each as a pair of its text and its SecretRole,
/// as written: its user information, and the user and the password apart; its query (one of a single
/// piece as that piece), each of its `key=value` pieces and each value apart; its fragment. The URL is
/// split as RFC 3986 splits it, which never fails: `urlsplit` refuses a "[" in the user information, and
/// a part that is never split out is known in no spelling at all.
void add_secret_parts(const Globals &g, nb::handle text, nb::list &parts) {
    auto add = [&](nb::handle part, SecretRole role) {
        parts.append(nb::make_tuple(part, nb::int_(static_cast<long>(role))));
    };
    nb::object match = g[g.url_parts].attr("match")(text);
    if (match.is_none()) return;
    nb::object netloc = match.attr("group")(1);
    if (contains(netloc, nb::str("@"))) {
        nb::object userinfo = netloc.attr("rpartition")("@")[0];
        nb::object user_password = userinfo.attr("partition")(":");
        add(userinfo, SecretRole::userinfo);
        add(user_password[0], SecretRole::part);
        add(user_password[2], SecretRole::part);
    }
    nb::object query = match.attr("group")(2);
    if (!query.is_none()) {
        add(query, contains(query, nb::str("&")) ? SecretRole::query : SecretRole::pair);
        // `for piece in query.split("&")`: a piece without "=" is a value of its own.
        for (nb::handle piece : nb::iter(query.attr("split")("&"))) {
            nb::object key_value = piece.attr("partition")("=");
            if (is_true(key_value[1])) add(piece, SecretRole::pair);
            add(is_true(key_value[1]) ? key_value[2] : nb::borrow(piece), SecretRole::part);
        }
    }
    nb::object fragment = match.attr("group")(3);
    if (!fragment.is_none()) add(fragment, SecretRole::fragment);
}

/// The value of the Authorization header that the HTTP client sends for the user information of `url`
/// (its URL object), made by the client's own Basic authentication.
nb::object basic_authorization(const Globals &g, nb::handle url) {
    nb::object httpx = g[g.httpx];
    nb::object auth = httpx.attr("BasicAuth")(url.attr("username"), url.attr("password"));
    nb::object flow = auth.attr("sync_auth_flow")(httpx.attr("Request")("GET", url));
    return flow.attr("__next__")().attr("headers").attr("__getitem__")("Authorization");
}

/// `text` without its first `skip` and its last character: the inside of the quotes.
nb::object quoted_inside(nb::handle text, Py_ssize_t skip) {
    return steal(PyUnicode_Substring(text.ptr(), skip, PyUnicode_GetLength(text.ptr()) - 1));
}

/// `repr(value)` without its quotes (and a byte string's "b", `skip` 2).
nb::object repr_inside(nb::handle value, Py_ssize_t skip) {
    return quoted_inside(steal(PyObject_Repr(value.ptr())), skip);
}

/// The pattern of the hexadecimal digit `digit` (a character of "0123456789abcdefABCDEF") in either case.
nb::str hex_digit_pattern(Py_UCS4 digit) {
    if (digit < 'A') return nb::str(std::string(1, static_cast<char>(digit)).c_str());
    char upper = static_cast<char>(digit & ~0x20), lower = static_cast<char>(digit | 0x20);
    return nb::str((std::string("[") + upper + lower + "]").c_str());
}

/// A spelling of a character as a list of patterns that each match one character of it, so that it
/// reads backwards as well as forwards: each character of `text` escaped, except that the four
/// hexadecimal digits of a `\uXXXX` escape (JSON's, where `hex_escapes`) match in either case, as JSON
/// allows.
nb::list spelling_of(const Globals &g, nb::handle text, bool hex_escapes = false) {
    nb::object escape = g[g.re].attr("escape");
    nb::list tokens;
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
        if (hex_escapes && c == '\\' && i + 5 < length && PyUnicode_ReadChar(text.ptr(), i + 1) == 'u') {
            tokens.append(nb::str(R"(\\)"));
            tokens.append(nb::str("u"));
            for (Py_ssize_t j = i + 2; j < i + 6; ++j)
                tokens.append(hex_digit_pattern(PyUnicode_ReadChar(text.ptr(), j)));
            i += 5;
            continue;
        }
        tokens.append(escape(steal(PyUnicode_FromOrdinal(static_cast<int>(c)))));
    }
    return tokens;
}

/// `data` percent-encoded, each escape's digits in either case, as a spelling (see spelling_of).
nb::list percent_spelling(nb::handle data) {
    nb::list tokens;
    const auto *bytes = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data.ptr()));
    for (Py_ssize_t i = 0, n = PyBytes_GET_SIZE(data.ptr()); i < n; ++i) {
        tokens.append(nb::str("%"));
        for (int nibble : {bytes[i] >> 4, bytes[i] & 0xF})
            tokens.append(hex_digit_pattern(static_cast<Py_UCS4>("0123456789ABCDEF"[nibble])));
    }
    return tokens;
}

/// A new list of the items of `items` in reverse order.
nb::list reversed_list(nb::handle items) {
    nb::list copy = nb::borrow<nb::list>(steal(PySequence_List(items.ptr())));
    check(PyList_Reverse(copy.ptr()));
    return copy;
}

/// The patterns of the character `c` in every spelling of a text that holds it: for a text as written
/// and for a text escaped, each read forwards and backwards (the patterns of a reversed text), as the
/// tuple (written, escaped, written reversed, escaped reversed), followed by the inside of a character
/// class of the characters its spellings start with and of those they end with. As written: the
/// character itself, percent-encoded in UTF-8 (the escapes in either case) and "+" for a space. Escaped: the inside of a
/// text's repr, of a byte string's repr and of a JSON string (a backslash doubled, a quote escaped, a
/// character that is not printable ASCII as its escape, JSON's `\u` in either case), percent-encoded
/// and "+" for a space again. Within a text each character is spelled on its own, every mix of its
/// scheme's spellings matched: a server re-encodes a redirected query as it sees fit ("'" kept, "\"
/// escaped), and the transport's debug lines print the headers it sends back as a byte string's repr.
/// The two schemes are not mixed: where a raw backslash may stand beside the escapes that begin with
/// one, a run of backslashes splits into characters in exponentially many ways, and the search tries
/// each. A letter or a digit is percent-encoded by no encoder; only `encode_alnum` spells it so, for
/// the secrets short enough that the longer pattern costs nothing to build.
nb::object character_pattern(const Globals &g, nb::handle c, bool encode_alnum) {
    nb::list written, escaped, written_back, escaped_back, firsts, lasts;
    // What a token adds to a character class of the characters a spelling may start with: a class
    // token its inside, an escaped character itself.
    auto member = [](nb::handle token) {
        nb::object text = nb::borrow(token);
        return PyUnicode_ReadChar(text.ptr(), 0) == '[' ? quoted_inside(text, 1) : text;
    };
    auto add = [&](nb::list &alternatives, nb::list &back, nb::handle tokens) {
        nb::str empty("");
        nb::object pattern = empty.attr("join")(tokens);
        if (contains(alternatives, pattern)) return;
        alternatives.append(pattern);
        back.append(empty.attr("join")(reversed_list(tokens)));
        firsts.append(member(sequence_item(tokens, 0)));
        lasts.append(member(sequence_item(tokens, PyList_GET_SIZE(tokens.ptr()) - 1)));
    };
    auto both = [&](nb::handle tokens) {
        add(written, written_back, tokens);
        add(escaped, escaped_back, tokens);
    };
    add(written, written_back, spelling_of(g, c));
    add(escaped, escaped_back, spelling_of(g, repr_inside(c, 1)));
    Py_UCS4 code = PyUnicode_ReadChar(c.ptr(), 0);
    nb::object data = c.attr("encode")("utf-8", "surrogatepass");
    if (encode_alnum || code >= 0x80 || !Py_UNICODE_ISALNUM(code)) both(percent_spelling(data));
    if (code == ' ') {
        nb::list plus;
        plus.append(nb::str(R"(\+)"));
        both(plus);
    }
    add(escaped, escaped_back, spelling_of(g, repr_inside(data, 2)));
    add(escaped, escaped_back, spelling_of(g, quoted_inside(import("json").attr("dumps")(c), 1), true));
    if (code == '\'' || code == '"') {
        nb::object backslashed = steal(PyUnicode_FromFormat("\\%U", c.ptr()));
        add(escaped, escaped_back, spelling_of(g, backslashed));
    }
    nb::str alternation("|");
    auto group = [&](nb::list &alternatives) {
        return steal(PyUnicode_FromFormat("(?:%U)", alternation.attr("join")(alternatives).ptr()));
    };
    nb::str empty("");
    return nb::make_tuple(group(written), group(escaped), group(written_back), group(escaped_back),
                          empty.attr("join")(firsts), empty.attr("join")(lasts));
}

// The shortest and the longest end of a secret that a cut text may keep beside its "...": shorter ones
// are too common in plain text to take for a secret, and truncated reprs keep some 25 characters.
constexpr Py_ssize_t shortest_cut_piece = 3, longest_cut_piece = 32;
// The longest secret whose letters and digits are also matched percent-encoded: a token of a thousand
// characters (a JWT) would make a pattern that takes a second to compile.
constexpr Py_ssize_t longest_fully_spelled_secret = 64;

/// The patterns of the secrets, joined into the redaction's patterns by upstream_redaction.
struct SecretPatterns {
    nb::list wholes;  // every spelling of each secret
    nb::list heads;   // the heads of the secrets that a cut text keeps before a "..."
    nb::list tails;   // their tails after one, read backwards
    nb::set firsts;   // what the spellings of the first characters of the secrets may start with
    nb::set lasts;    // what the spellings of their last characters may end with
};

/// The pattern of a head that a cut text keeps of the text whose characters' patterns are
/// `characters`: its first three characters, then each further one as long as the one before it is
/// there, up to 32 characters and shorter than the text; null for a text too short to be cut.
nb::object head_pattern(nb::handle characters) {
    nb::str empty("");
    Py_ssize_t length = PyList_GET_SIZE(characters.ptr()), longest = std::min(longest_cut_piece, length - 1);
    if (longest < shortest_cut_piece) return {};
    nb::object head = empty;
    for (Py_ssize_t i = longest - 1; i >= shortest_cut_piece; --i)
        head = steal(PyUnicode_FromFormat("(?:%U%U)?", sequence_item(characters, i).ptr(), head.ptr()));
    nb::object first = steal(PySequence_GetSlice(characters.ptr(), 0, shortest_cut_piece));
    return steal(PyUnicode_Concat(empty.attr("join")(first).ptr(), head.ptr()));
}

/// Where a secret of `role` and `length` characters is hidden: the patterns that must stand before and
/// after it, or null when it is hidden nowhere; empty patterns, wherever it stands. A short part of a
/// URL goes only where it stands as that part: the user information before its "@" (and after no
/// character of user information), the query after its "?", a `key=value` piece after its "?" or
/// "&", the fragment after its "#" (each delimiter also percent-encoded), and each not followed by
/// what would continue it.
std::pair<nb::object, nb::object> secret_context(SecretRole role, Py_ssize_t length) {
    if (role == SecretRole::credentials || (length >= shortest_free_secret && role != SecretRole::pair))
        return {nb::str(""), nb::str("")};
    nb::str ended(R"((?![\w\-.~%+=]))");
    switch (role) {
        case SecretRole::userinfo: return {nb::str(R"((?<![\w\-.~%!$&'()*+,;=:]))"), nb::str("(?=@|%40)")};
        case SecretRole::query: return {nb::str(R"((?:(?<=\?)|(?<=%3[Ff])))"), ended};
        case SecretRole::pair: return {nb::str(R"((?:(?<=[?&])|(?<=%3[Ff])|(?<=%26)))"), ended};
        case SecretRole::fragment: return {nb::str(R"((?:(?<=#)|(?<=%23)))"), ended};
        default: return {};
    }
}

/// Adds the patterns of the secret text `secret` of `role` (see secret_context) in each scheme of
/// spellings, the escaped scheme only where it differs: of the whole text, and, for a secret hidden
/// wherever it stands that does not start with a key, of the heads and the tails that a cut text keeps. `cache` holds the patterns of
/// each character met so far.
void add_secret_patterns(const Globals &g, nb::handle secret, SecretRole role, nb::dict &cache,
                         SecretPatterns &out) {
    Py_ssize_t length = PyUnicode_GetLength(secret.ptr());
    auto [before, after] = secret_context(role, length);
    if (!before.is_valid()) return;
    bool encode_alnum = length <= longest_fully_spelled_secret;
    std::array<nb::list, 4> schemes;  // written, escaped, each forwards and backwards
    nb::object patterns;
    for (nb::handle c : nb::iter(secret)) {
        nb::object key = nb::make_tuple(c, nb::bool_(encode_alnum));
        patterns = dict_get(cache, key);
        if (!patterns.is_valid()) cache[key] = patterns = character_pattern(g, c, encode_alnum);
        for (size_t i = 0; i < schemes.size(); ++i)
            schemes[i].append(sequence_item(patterns, static_cast<Py_ssize_t>(i)));
        if (PyList_GET_SIZE(schemes[0].ptr()) == 1) out.firsts.add(sequence_item(patterns, 4));
    }
    out.lasts.add(sequence_item(patterns, 5));
    // A query and its pieces start with a key, no secret: their values have ends of their own.
    bool cut_ends = PyUnicode_GetLength(before.ptr()) == 0 && role != SecretRole::query && role != SecretRole::pair;
    nb::str empty("");
    for (size_t scheme : {0, 1}) {
        if (scheme == 1 && schemes[1].equal(schemes[0])) break;
        nb::object whole = empty.attr("join")(schemes[scheme]);
        out.wholes.append(steal(PyUnicode_FromFormat("%U%U%U", before.ptr(), whole.ptr(), after.ptr())));
        if (!cut_ends) continue;
        nb::object head = head_pattern(schemes[scheme]);
        if (!head.is_valid()) continue;
        // A tail read backwards is the head of the secret read backwards, before the "..." read backwards.
        out.heads.append(head);
        out.tails.append(head_pattern(reversed_list(schemes[scheme + 2])));
    }
}

/// `_upstream_redaction(url)`: what it takes to redact the secrets of the upstream URL `url`, or an
/// empty tuple when it has none (an empty part is no secret: replacing the empty text would put the
/// mark between every two characters). Three patterns: one matching every spelling of every secret
/// where it is hidden (see secret_context), the longest secret first so that a part that holds another
/// goes whole; one matching their heads before a "...", and one matching their tails after one in the
/// text read backwards (see hide_cut_ends), both None when no secret is long enough to be cut. The
/// secrets are the parts of the URL as written and as the HTTP client writes it, each also decoded
/// (with "+" for a space and without), plus the credentials of the Authorization header that the
/// client makes of the user information. Made once per URL (the module caches it).
nb::object upstream_redaction(const Globals &g, nb::handle url) {
    nb::list parts;
    add_secret_parts(g, url, parts);
    nb::object httpx = g[g.httpx];
    try {
        nb::object parsed = httpx.attr("URL")(url);
        add_secret_parts(g, nb::str(parsed), parts);
        if (is_true(parsed.attr("userinfo")))
            parts.append(nb::make_tuple(basic_authorization(g, parsed).attr("partition")(" ")[2],
                                        nb::int_(static_cast<long>(SecretRole::credentials))));
    } catch (nb::python_error &e) {
        // A URL the client cannot parse or encode is never requested: it writes nothing of it.
        if (!e.matches(httpx.attr("InvalidURL").ptr()) && !e.matches(PyExc_UnicodeError)) throw;
    }
    nb::set secrets;
    for (nb::handle part : nb::iter(parts)) {
        nb::object text = sequence_item(part, 0), role = sequence_item(part, 1);
        for (nb::object spelled : {text, g[g.unquote](text), g[g.unquote_plus](text)})
            if (is_true(spelled)) secrets.add(nb::make_tuple(spelled, role));
    }
    if (!is_true(secrets)) return nb::tuple();
    // Longest first, then by text and role, so that the pattern is the same in every process.
    nb::list ordered;
    for (nb::handle secret : nb::iter(secrets)) {
        nb::object text = sequence_item(secret, 0);
        ordered.append(nb::make_tuple(nb::int_(PyUnicode_GetLength(text.ptr())), text, sequence_item(secret, 1)));
    }
    ordered.attr("sort")(nb::arg("reverse") = true);
    nb::dict cache;
    SecretPatterns patterns;
    for (nb::handle secret : nb::iter(ordered)) {
        auto role = static_cast<SecretRole>(nb::cast<long>(sequence_item(secret, 2)));
        add_secret_patterns(g, sequence_item(secret, 1), role, cache, patterns);
    }
    if (!is_true(patterns.wholes)) return nb::tuple();
    nb::object compile = g[g.re].attr("compile");  // lint-ignore: a regular expression, not code
    nb::str alternation("|");
    // Each pattern starts by looking at one character for one that can start it: the alternatives are
    // many, and the search would try each of them at every position of a text that holds no secret.
    nb::str empty("");
    auto starting = [&](nb::set &starts, nb::list &alternatives, const char *after) {
        nb::object members = empty.attr("join")(import("builtins").attr("sorted")(starts));
        return compile(steal(PyUnicode_FromFormat("(?=[%U])(?:%U)%s", members.ptr(),
                                                  alternation.attr("join")(alternatives).ptr(), after)));
    };
    nb::object whole = starting(patterns.firsts, patterns.wholes, "");
    if (!is_true(patterns.heads)) return nb::make_tuple(whole, nb::none(), nb::none());
    return nb::make_tuple(whole, starting(patterns.firsts, patterns.heads, R"((?=\.\.\.))"),
                          starting(patterns.lasts, patterns.tails, R"((?=\.\.\.))"));
}

/// `text` with the heads and the tails of the secrets that a cut text keeps beside its "..." replaced
/// by "***" (`heads` and `tails` as made by upstream_redaction). A head must end where a "..." starts
/// and a tail start where one ends; the tails are found as heads in the text read backwards. Each
/// pattern needs its secret's first characters before it tries more, so a search costs about as much
/// at each position as the one for the whole secrets does, however many "..." the text holds.
nb::object hide_cut_ends(nb::handle text, nb::handle heads, nb::handle tails) {
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> spans;
    auto add_spans = [&](nb::handle pattern, nb::handle searched, bool backwards) {
        for (nb::handle match : nb::iter(pattern.attr("finditer")(searched))) {
            Py_ssize_t start = nb::cast<Py_ssize_t>(match.attr("start")());
            Py_ssize_t end = nb::cast<Py_ssize_t>(match.attr("end")());
            spans.emplace_back(backwards ? length - end : start, backwards ? length - start : end);
        }
    };
    add_spans(heads, text, false);
    nb::object reverse = steal(PySlice_New(nullptr, nullptr, nb::int_(-1).ptr()));
    add_spans(tails, steal(PyObject_GetItem(text.ptr(), reverse.ptr())), true);
    if (spans.empty()) return nb::borrow(text);
    std::sort(spans.begin(), spans.end());
    nb::list pieces;
    Py_ssize_t kept = 0;  // the end of the text taken so far
    for (auto [start, end] : spans) {
        if (end <= kept) continue;
        if (start >= kept) {
            pieces.append(steal(PyUnicode_Substring(text.ptr(), kept, start)));
            pieces.append(nb::str("***"));
        }
        kept = end;
    }
    pieces.append(steal(PyUnicode_Substring(text.ptr(), kept, length)));
    return nb::str("").attr("join")(pieces);
}

/// `text` with every spelling of the upstream URL's secrets replaced by "***" (`redaction` as made by
/// `upstream_redaction`), then every URL in it redacted. A truncated repr (pydantic's, of an answer
/// that repeats the query) cuts a secret in the middle and keeps its two ends beside a "...": those
/// ends go too.
nb::object redact_text(const Globals &g, nb::handle text, nb::handle redaction) {
    nb::object redacted = nb::borrow(text);
    if (is_true(redaction)) {
        redacted = sequence_item(redaction, 0).attr("sub")(nb::str("***"), redacted);
        nb::object heads = sequence_item(redaction, 1);
        if (!heads.is_none() && contains(redacted, nb::str("...")))
            redacted = hide_cut_ends(redacted, heads, sequence_item(redaction, 2));
    }
    return g[g.redact_urls](redacted);
}

/// The redaction of the upstream URL `url`, made once per URL.
nb::object redaction_of(const Globals &g, nb::handle url) { return g[g.upstream_redaction](nb::str(url)); }

/// `args` (a log record's arguments) with each URL object of the HTTP client in it, by position or by
/// key, replaced by its redacted text; null when it holds none.
nb::object args_without_urls(const Globals &g, nb::handle args) {
    nb::object url_type = g[g.httpx].attr("URL");
    auto redacted = [&](nb::handle value, bool &changed) -> nb::object {
        if (!check(PyObject_IsInstance(value.ptr(), url_type.ptr()))) return nb::borrow(value);
        changed = true;
        return redact_url(g, value);
    };
    bool changed = false;
    if (PyTuple_Check(args.ptr())) {
        nb::list items;
        for (nb::handle value : nb::iter(args)) items.append(redacted(value, changed));
        return changed ? nb::object(nb::tuple(items)) : nb::object();
    }
    if (!PyDict_Check(args.ptr())) return {};
    // `logger.debug("%(url)s", {"url": url})`: a copy, so that the caller's mapping stays as it was.
    nb::dict copy = nb::borrow<nb::dict>(steal(PyDict_Copy(args.ptr())));
    for (nb::handle key : nb::iter(nb::list(copy.attr("keys")()))) copy[key] = redacted(dict_get(copy, key), changed);
    return changed ? nb::object(copy) : nb::object();
}

/// Rewrites a log record made inside an upstream call so that no formatter can print a secret of the
/// upstream URL: a URL object among its arguments becomes its redacted text, its message (formatted
/// here, once) and its stack are redacted, and its exception becomes its redacted traceback in
/// `exc_text`, with `exc_info` dropped. Formatters that format `exc_info` again rather than print
/// `exc_text` (python-json-logger's, rich's tracebacks with the frames' locals) would print the
/// exception's own texts; without it, each prints `exc_text` as the host's formatter does.
void redact_upstream_record(const Globals &g, nb::handle record, nb::handle redaction) {
    if (nb::object args = args_without_urls(g, record.attr("args")); args.is_valid()) record.attr("args") = args;
    nb::object exc_info = record.attr("exc_info");
    if (is_true(exc_info)) {
        nb::object text = record.attr("exc_text");
        if (!is_true(text)) text = g[g.logging].attr("Formatter")().attr("formatException")(exc_info);
        record.attr("exc_text") = redact_text(g, text, redaction);
        record.attr("exc_info") = nb::none();
    }
    nb::object stack = record.attr("stack_info");
    if (is_true(stack)) record.attr("stack_info") = redact_text(g, stack, redaction);
    nb::object message;
    try {
        message = record.attr("getMessage")();
    } catch (nb::python_error &e) {
        // The handler reports a record that does not format; the rewrite leaves it to it.
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    nb::object redacted = redact_text(g, message, redaction);
    if (!redacted.equal(message)) {
        record.attr("msg") = redacted;
        record.attr("args") = nb::none();
    }
}

/// A log record factory that makes the record with `factory` and, inside an upstream call, redacts it
/// (see redact_upstream_record). Each factory it finds in place gets a wrapper of its own, holding what
/// it wraps: an application's factory that chains to one of ours and is wrapped in turn makes a chain,
/// never a loop. Of the wrappers in one chain, only the outermost redacts: the mark is cleared while
/// the factories inside it run, so a record is redacted once, after every factory has had its say.
nb::object redacting_record_factory(const GlobalsRef &g, nb::handle factory) {
    nb::object wrapper = function(
        {.name = "_make_log_record",
         .module = g->module_name,
         .params = {varargs(), varkw()},
         .returns = nb::str("logging.LogRecord")},
        captures(g, nb::borrow(factory)),
        [](Args &a, const GlobalsRef &g, const nb::object &factory) -> nb::object {
            nb::object mark = (*g)[g->upstream_call];
            nb::object redaction = mark.attr("get")();
            if (redaction.is_none()) return call_with(factory, a.var(), a.kw());
            nb::object token = mark.attr("set")(nb::none());
            nb::object record;
            try {
                record = call_with(factory, a.var(), a.kw());
            } catch (nb::python_error &) {
                mark.attr("reset")(token);
                throw;
            }
            mark.attr("reset")(token);
            redact_upstream_record(*g, record, redaction);
            return record;
        });
    wrapper.attr("__wrapped__") = factory;
    return wrapper;
}

/// Whether `factory` is one of the redacting factories: known by identity, in a weak map from their id,
/// so no code of an application's factory runs to tell.
bool is_redacting_factory(const Globals &g, nb::handle factory) {
    nb::object ours = g[g.record_factories];
    return ours.attr("get")(steal(PyLong_FromVoidPtr(factory.ptr()))).is(factory);
}

/// Makes every log record made from now on pass through a redacting factory: unless the factory in
/// place is one of ours, it is wrapped and the wrapper installed. Records are made through the factory
/// whichever logger makes them: the HTTP client's, its transport's, the MCP client's and the root
/// logger, the TLS stream's, and any a later version adds; a filter sees only those of its own logger.
/// Run at every upstream call, since the application may have replaced the factory since the last one:
/// put back the one it found (as an instrumentation does when it is removed), installed a record
/// class of its own, or a factory that chains to ours. A factory replaced while a call runs is met by
/// `_upstream_record_filter` on the loggers that print the URL, until the next call wraps it.
void install_record_redaction(const GlobalsRef &g) {
    nb::object logging = (*g)[g->logging];
    for (nb::handle name : nb::iter((*g)[g->url_loggers]))
        logging.attr("getLogger")(name).attr("addFilter")((*g)[g->record_filter]);
    nb::object current = logging.attr("getLogRecordFactory")();
    if (is_redacting_factory(*g, current)) return;
    nb::object wrapper = redacting_record_factory(g, current);
    nb::object ours = (*g)[g->record_factories];
    check(PyObject_SetItem(ours.ptr(), steal(PyLong_FromVoidPtr(wrapper.ptr())).ptr(), wrapper.ptr()));
    logging.attr("setLogRecordFactory")(wrapper);
}

// ---- the tool handler ----

/// `opened` (in the frame of the tool handler, which awaits the whole call) is set once the session is
/// open: the upstream answered the opening request.
Task call_in_session(nb::object session, nb::object upstream_tool, nb::object upstream_args, bool *opened) {
    co_await call_method(session, "initialize");
    *opened = true;
    nb::object result = co_await call_method(session, "call_tool", upstream_tool, upstream_args);
    co_return result;
}

/// `ClientSession(read_stream, write_stream)`, made here: the item look-ups of an awaited expression
/// would keep the streams in the frame, hidden from the collector, for as long as the session runs.
nb::object new_session(const Globals &g, nb::handle streams) { return g[g.ClientSession](streams[0], streams[1]); }

Task call_in_connection(GlobalsRef g, nb::object streams, nb::object upstream_tool, nb::object upstream_args,
                        bool *opened) {
    nb::object result = co_await async_with(new_session(*g, streams), [&](nb::handle entered) {
        return call_in_session(nb::borrow(entered), upstream_tool, upstream_args, opened);
    });
    co_return result;
}

/// `streamable_http_client(url, http_client=client)`, made here: the keyword argument of an awaited
/// expression would keep the client in the frame, hidden from the collector, for the whole call.
nb::object open_connection(const Globals &g, nb::handle url, nb::handle client) {
    return g[g.streamable_http_client](url, nb::arg("http_client") = client);
}

Task call_with_client(GlobalsRef g, nb::object client, nb::object url, nb::object upstream_tool,
                      nb::object upstream_args, bool *opened) {
    nb::object result = co_await async_with(open_connection(*g, url, client), [&](nb::handle streams) {
        return call_in_connection(g, nb::borrow(streams), upstream_tool, upstream_args, opened);
    });
    co_return result;
}

/// A new HTTP client for one upstream call, with the transport's usual timeouts. Its certificate
/// settings come from one SSL context shared by every call of the process: building a context loads
/// the CA bundle, which costs far more than the call itself, and the client builds one even for a
/// plain-HTTP URL. Two calls racing to make the first context only make one too many.
nb::object new_upstream_client(const Globals &g) {
    nb::object httpx = g[g.httpx];
    nb::object context = g[g.ssl_context];
    if (context.is_none()) {
        context = httpx.attr("create_ssl_context")();
        check(PyDict_SetItem(g.dict.ptr(), g.ssl_context.ptr(), context.ptr()));
    }
    nb::object timeout = httpx.attr("Timeout")(g[g.default_timeout], nb::arg("read") = g[g.default_read_timeout]);
    return httpx.attr("AsyncClient")(nb::arg("timeout") = timeout, nb::arg("verify") = context);
}

/// One upstream tool call on a client, connection and session of its own, closed before the result is
/// returned.
/// The records made while it runs are redacted: the mark, a context variable holding the redaction of
/// the URL for the record factory, is inherited by the tasks that the client starts and seen by nothing
/// else.
/// The whole call has a time limit of its own: the client's read timeout bounds each wait for bytes,
/// but once a response has arrived that the transport cannot take for an answer (a body that is not
/// JSON-RPC, a page of HTML), the session waits for an answer that never comes.
Task call_upstream(GlobalsRef g, nb::object url, nb::object upstream_tool, nb::object upstream_args,
                   bool *opened) {
    install_record_redaction(g);
    Local<nb::object> mark{(*g)[g->upstream_call]};
    Local<nb::object> token{mark.attr("set")(redaction_of(*g, url))};
    Local<nb::object> limit{(*g)[g->call_timeout]};
    Local<EnteredContext> deadline{(*g)[g->anyio].attr("move_on_after")(limit)};
    Local<nb::object> result, error;
    std::exception_ptr failure;
    try {
        result = co_await async_with(new_upstream_client(*g), [&](nb::handle entered) {
            return call_with_client(g, nb::borrow(entered), url, upstream_tool, upstream_args, opened);
        });
    } catch (nb::python_error &) {
        failure = std::current_exception();
    }
    bool timed_out = false;
    try {
        // The scope swallows the cancellation it made when the limit passed, and only that one.
        timed_out = deadline.leave(failure);
    } catch (nb::python_error &e) {
        error = nb::borrow(e.value());
    }
    mark.attr("reset")(token);
    if (error.is_valid()) reraise(error);
    if (timed_out)
        raise_object(steal(PyObject_CallOneArg(
            PyExc_TimeoutError, steal(PyUnicode_FromFormat("no answer within %S s", limit.ptr())).ptr())));
    co_return result;
}

/// The failure of an upstream call that the adapter reports as its own, or null when it is none of the
/// adapter's: a network error, an HTTP error status or a JSON-RPC error of the upstream, or whatever the
/// client reports from its task groups as an exception group (an argument it cannot encode, a session
/// whose connection closed under it, the errors above). Of a group, the first error of the kinds named
/// counts, else its first error. A group that holds anything but exceptions (a cancellation, an
/// interrupt) passes, as does any other failure on its own.
/// A group's class may make `exceptions` anything, even a new group at each read: a group whose
/// `exceptions` is no tuple or list, is empty or starts with something other than an exception is the
/// failure itself, and so is the group reached after as many steps as a split can nest (the
/// interpreter's recursion limit), which ends a walk in circles.
nb::object upstream_failure(const Globals &g, nb::handle exc) {
    nb::object kinds = steal(PySequence_Concat(g[g.network_errors].ptr(), g[g.transport_errors].ptr()));
    kinds = steal(PySequence_Concat(kinds.ptr(), g[g.status_errors].ptr()));
    kinds = steal(PySequence_Concat(kinds.ptr(), nb::make_tuple(g[g.McpError]).ptr()));
    if (check(PyObject_IsInstance(exc.ptr(), kinds.ptr()))) return nb::borrow(exc);
    if (!exception_matches(exc, PyExc_BaseExceptionGroup)) return {};
    if (!exc.attr("split")(nb::handle(PyExc_Exception))[1].is_none()) return {};
    nb::object known = exc.attr("split")(kinds)[0];
    nb::object leaf = known.is_none() ? nb::borrow(exc) : known;
    for (int steps = Py_GetRecursionLimit(); steps > 0 && exception_matches(leaf, PyExc_BaseExceptionGroup); --steps) {
        nb::object members = leaf.attr("exceptions");
        if (!PyTuple_Check(members.ptr()) && !PyList_Check(members.ptr())) break;
        if (PySequence_Fast_GET_SIZE(members.ptr()) == 0) break;
        nb::object first = sequence_item(members, 0);
        if (!exception_matches(first, PyExc_BaseException)) break;
        leaf = first;
    }
    return leaf;
}

/// "HTTP" and the status `code` with its standard reason phrase, if it has one.
nb::object status_text(const Globals &g, nb::handle code) {
    nb::object phrase = g[g.httpx].attr("codes").attr("get_reason_phrase")(code);
    if (!is_true(phrase)) return steal(PyUnicode_FromFormat("HTTP %S", code.ptr()));
    return steal(PyUnicode_FromFormat("HTTP %S %S", code.ptr(), phrase.ptr()));
}

/// Whether `failure` is the error the MCP client makes of a 404 answer to a request: its text for a
/// session the server no longer knows.
bool is_not_found_answer(const Globals &g, nb::handle failure) {
    if (!check(PyObject_IsInstance(failure.ptr(), g[g.McpError].ptr()))) return false;
    nb::object error = failure.attr("error");
    return error.attr("code").equal(nb::int_(32600)) && error.attr("message").equal(nb::str("Session terminated"));
}

/// What the adapter says of an upstream failure. An HTTP error status is its code and the standard
/// reason phrase: the status error's own text holds the full URL, credentials included, and the
/// upstream's own phrase is whatever it chose to send. So is a 404 answer to the opening request
/// (`opened` false), which the MCP client reports as a terminated session though none was ever open:
/// the path is not the upstream's. A text the client cannot encode says which character it is (the
/// encoder's own text counts its place in the whole request); a session whose connection closed says
/// so (the stream's error has no text). Any other failure is its text with the URL's secrets and the
/// URLs in it redacted, or its type name when that text is empty (a timeout or a reset connection has
/// none).
nb::object failure_text(const Globals &g, nb::handle failure, nb::handle redaction, bool opened) {
    if (check(PyObject_IsInstance(failure.ptr(), g[g.status_errors].ptr())))
        return status_text(g, failure.attr("response").attr("status_code"));
    if (!opened && is_not_found_answer(g, failure)) return status_text(g, nb::int_(404));
    if (exception_matches(failure, PyExc_UnicodeEncodeError)) {
        nb::object character = failure.attr("object").attr("__getitem__")(
            steal(PySlice_New(failure.attr("start").ptr(), failure.attr("end").ptr(), nullptr)));
        return steal(PyUnicode_FromFormat("cannot send the arguments: %S (%R)", failure.attr("reason").ptr(),
                                          character.ptr()));
    }
    if (check(PyObject_IsInstance(failure.ptr(), g[g.closed_errors].ptr())))
        return nb::str("the connection to the upstream closed");
    nb::object text = redact_text(g, nb::str(failure), redaction);
    return is_true(text) ? text : type_name_of(failure);
}

/// Rewrites the texts of `exc` and of every exception chained to it (causes, contexts, the errors of a
/// group) with the URL's secrets and its URLs redacted, in place: the failure is the cause of the
/// adapter's own error, and whatever prints that chain (a traceback, the caller's `logger.exception`, a
/// test runner) would print what the client and the upstream wrote into them: the full upstream URL in
/// a status error, the query again in a redirect's location, the credentials an upstream repeats in
/// its JSON-RPC error. Each exception keeps its identity, type, attributes and traceback; only the
/// texts among its arguments change, and the message of a JSON-RPC error's data with them. The walk
/// stops at `outer`, the exception the caller was handling when it made the call (or null): whatever
/// the call raised has it at the end of its contexts, and it and its own chain are the caller's.
void redact_exception_texts(const Globals &g, nb::handle exc, nb::handle redaction, nb::handle outer) {
    nb::object mcp_error = g[g.McpError];
    nb::list pending;
    nb::set seen;
    if (outer.is_valid() && !outer.is_none()) seen.add(steal(PyLong_FromVoidPtr(outer.ptr())));
    pending.append(exc);
    while (is_true(pending)) {
        nb::object current = pending.attr("pop")();
        // A class may make its links or its group's `exceptions` properties that give anything.
        if (!exception_matches(current, PyExc_BaseException)) continue;
        // Identity, not equality: an exception class may define __eq__.
        nb::object id = steal(PyLong_FromVoidPtr(current.ptr()));
        if (contains(seen, id)) continue;
        seen.add(id);
        nb::list args;
        bool changed = false;
        for (nb::handle arg : nb::iter(current.attr("args"))) {
            nb::object redacted = PyUnicode_Check(arg.ptr()) ? redact_text(g, arg, redaction) : nb::borrow(arg);
            changed = changed || !redacted.equal(arg);
            args.append(redacted);
        }
        if (changed) current.attr("args") = nb::tuple(args);
        if (check(PyObject_IsInstance(current.ptr(), mcp_error.ptr()))) {
            nb::object data = current.attr("error"), message = data.attr("message");
            nb::object redacted = redact_text(g, message, redaction);
            if (!redacted.equal(message)) {
                nb::dict update;
                update["message"] = redacted;
                current.attr("error") = data.attr("model_copy")(nb::arg("update") = update);
            }
        }
        for (const char *link : {"__cause__", "__context__"})
            if (nb::object linked = current.attr(link); !linked.is_none()) pending.append(linked);
        if (exception_matches(current, PyExc_BaseExceptionGroup)) {
            nb::object members = current.attr("exceptions");
            if (PyTuple_Check(members.ptr()) || PyList_Check(members.ptr()))
                for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(members.ptr()); ++i)
                    pending.append(sequence_item(members, i));
        }
    }
}

/// Raises UpstreamToolError for a failure of the upstream call that the adapter reports, after one
/// warning line that shows the URL without its credentials; returns for any other failure.
void raise_for_upstream_failure(const Globals &g, nb::handle adapter, nb::handle config, nb::handle url,
                                nb::handle exc, nb::handle outer, bool opened) {
    nb::object failure = upstream_failure(g, exc);
    if (!failure.is_valid()) return;
    nb::object name = config.attr("name"), upstream_tool = config.attr("upstream_tool");
    nb::object redaction = redaction_of(g, url);
    nb::object message = failure_text(g, failure, redaction, opened);
    redact_exception_texts(g, exc, redaction, outer);
    log_warning(adapter.attr("_logger"), LogMessage("Upstream tool call failed: tool=%s upstream=%s url=%s error=%s",
                                                    nb::make_tuple(name, upstream_tool, g[g.redact_url](url), message)));
    // The constructor's cause sets __cause__ and __suppress_context__, as `raise ... from failure` would.
    nb::object error = g[g.UpstreamToolError](name, upstream_tool, message, nb::arg("cause") = failure);
    HandledException handling(exc);
    raise_object(error);
}

Task run_tool_handler(GlobalsRef g, nb::object adapter, nb::object config, Args a) {
    Local<nb::object> upstream_args{config.attr("get_upstream_args")(a.kw())};
    Local<nb::object> transform{config.attr("transport_output_func")};
    Local<nb::object> url{adapter.attr("mcp_url")};
    // The exception the caller is handling, if any: the call's own failures chain to it.
    Local<nb::object> outer{nb::steal(PyErr_GetHandledException())};
    bool opened = false;  // the upstream answered the opening request
    nb::object result;
    try {
        result = co_await call_upstream(g, url, nb::object(config.attr("upstream_tool")), upstream_args, &opened);
    } catch (nb::python_error &e) {
        raise_for_upstream_failure(*g, adapter, config, url, e.value(), outer, opened);
        throw;
    }
    if (is_true(result.attr("isError"))) {
        // The upstream's text goes to the adapter's clients: an upstream may repeat the query and the
        // credentials it was sent.
        nb::object message = (*g)[g->MCPToolAdapterConfig].attr("default_transform_output")(result);
        message = redact_text(*g, message, redaction_of(*g, url));
        if (!is_true(message)) message = nb::str("Unknown error");
        raise_object((*g)[g->UpstreamToolError](config.attr("name"), config.attr("upstream_tool"), message));
    }
    co_return transform(result);
}

// ---- serve ----

/// `OSError(errno, text)` for an address `serve` cannot listen on, naming the address as the start line
/// does; `error` is what said so.
[[gnu::noinline]] nb::object listen_error(nb::handle host, nb::handle port, nb::handle error) {
    nb::object number = error.attr("errno");
    nb::object reason = error.attr("strerror");
    // The event loop's bind error repeats the address in its text; the C library's text says why alone.
    int overflow = 0;
    long code = PyLong_Check(number.ptr()) ? PyLong_AsLongAndOverflow(number.ptr(), &overflow) : 0;
    if (!overflow && code > 0 && code < INT_MAX)
        reason = nb::str(std::strerror(static_cast<int>(code)));
    else if (!is_true(reason))
        reason = nb::str(error);
    nb::object text = steal(PyUnicode_FromFormat("MCP adapter cannot listen at 'http://%S:%S/mcp': %S", host.ptr(),
                                                 port.ptr(), reason.ptr()));
    if (number.is_none()) return steal(PyObject_CallOneArg(PyExc_OSError, text.ptr()));
    return nb::handle(PyExc_OSError)(number, text);
}

/// `loop.create_server(asyncio.Protocol, host=host, port=port, start_serving=False)`: the sockets are
/// bound as the web server binds them, but do not listen, so that no client takes them for the server.
/// A port where another socket listens refuses the bind.
nb::object create_probe_server(const Globals &g, nb::handle host, nb::handle port) {
    nb::object asyncio = g[g.asyncio];
    return asyncio.attr("get_running_loop")().attr("create_server")(
        asyncio.attr("Protocol"), nb::arg("host") = host, nb::arg("port") = port, nb::arg("start_serving") = false);
}

/// Binds the address once, the way the web server will, and lets it go: a port that is taken or a
/// host that cannot be bound fails here, before any task starts or anything is logged. The web server
/// itself would log the failure among its start-up lines and exit the process.
Task check_listen_address(GlobalsRef g, nb::object host, nb::object port) {
    Local<nb::object> probe;
    try {
        probe = co_await create_probe_server(*g, host, port);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise_from(listen_error(host, port, e.value()), e.value());
    }
    probe.attr("close")();
    co_await call_method(probe, "wait_closed");
    co_return nb::none();
}

/// The web server of `mcp`'s streamable-HTTP app, built as the SDK's own runner builds it, but with no
/// log configuration and no level of its own: its loggers ("uvicorn.error" for its life cycle,
/// "uvicorn.access" for each request) stay as the application left them, which by default is to
/// propagate to the root logger, so its records reach the handlers of the library's logging, in its
/// mode and at its level. The runner's configuration would install handlers of its own on them that
/// write plain text and set their level to INFO whatever the application's level.
/// Its graceful shutdown waits for the open connections at most `_SERVER_SHUTDOWN_TIMEOUT_SEC`: an
/// event stream, or a session that never closes its request, would otherwise hold the process for ever.
/// A signal reaches the handler of the web server that put its own in place last, which hands it on
/// only once that server has stopped: this one's handler also stops every serve() of the process at
/// once. It is bound to the server, as the server's own is: the event streams' layer finds the server
/// that is stopping through the handler in place.
nb::object make_web_server(const GlobalsRef &g, nb::handle mcp, nb::handle host, nb::handle port) {
    nb::object uvicorn = (*g)[g->uvicorn];
    nb::object config = uvicorn.attr("Config")(mcp.attr("streamable_http_app")(), nb::arg("host") = host,
                                               nb::arg("port") = port, nb::arg("log_config") = nb::none(),
                                               nb::arg("timeout_graceful_shutdown") = (*g)[g->shutdown_timeout]);
    nb::object web_server = uvicorn.attr("Server")(config);
    nb::object handler = function(
        {.name = "handle_exit",
         .qualname = "MCPServerAdapter.serve.<locals>.handle_exit",
         .module = g->module_name,
         .params = {arg("self"), arg("signum").ann(nb::str("int")), arg("frame").ann(nb::str("Any"))},
         .returns = nb::str("None")},
        captures(g, nb::object(web_server.attr("handle_exit"))),
        [](Args &a, const GlobalsRef &g, nb::handle own) -> nb::object {
            own(a[1], a[2]);
            (*g)[g->on_shutdown_signal](a[1], a[2]);
            return nb::none();
        });
    web_server.attr("handle_exit") = steal(PyMethod_New(handler.ptr(), web_server.ptr()));
    return web_server;
}

/// Puts `handler` in place for SIGTERM and SIGINT; returns the handlers it replaced.
std::pair<nb::object, nb::object> install_signal_handler(const Globals &g, nb::handle handler) {
    nb::object signal = g[g.signal];
    nb::object old_sigterm = signal.attr("signal")(signal.attr("SIGTERM"), handler);
    nb::object old_sigint = signal.attr("signal")(signal.attr("SIGINT"), handler);
    return {std::move(old_sigterm), std::move(old_sigint)};
}

/// The handler of SIGTERM and SIGINT while serve() calls run: that of the web server among them that
/// put its own in place last, so that a signal goes through a web server's handling of it, else the
/// one that stops every serve().
nb::object serving_signal_handler(const Globals &g) {
    nb::object handlers = g[g.web_server_handlers];
    Py_ssize_t count = check(PySequence_Size(handlers.ptr()));
    return count ? handlers[count - 1] : g[g.on_shutdown_signal];
}

/// Counts a serve() among the running ones, waiting on `shutdown_future`, with the handler of the
/// signals in place. The first saves the handlers it replaces, and the flag of the event streams, for
/// the last to put back.
void enter_running_serves(const Globals &g, nb::handle shutdown_future) {
    nb::object running = g[g.running_serves];
    bool first = !is_true(running);
    auto [old_sigterm, old_sigint] = install_signal_handler(g, serving_signal_handler(g));
    if (first) {
        nb::object streams_ending = nb::bool_(is_true(g[g.AppStatus].attr("should_exit")));
        check(PyDict_SetItem(g.dict.ptr(), g.before_serving.ptr(),
                             nb::make_tuple(old_sigterm, old_sigint, streams_ending).ptr()));
    }
    running.attr("append")(shutdown_future);
}

/// Ends what enter_running_serves began. The event streams of every server in the process end once
/// the flag of their library is set, which its hook in the web server's signal handling does and
/// nothing undoes: cleared again when the last serve() ends, a later server in the process answers on
/// its streams.
void leave_running_serves(const Globals &g, nb::handle shutdown_future) {
    nb::object running = g[g.running_serves];
    if (contains(running, shutdown_future)) running.attr("remove")(shutdown_future);
    nb::object before = g[g.before_serving];
    if (is_true(running) || before.is_none()) return;
    auto [old_sigterm, old_sigint, streams_ending] = unpacked<3>(before);
    check(PyDict_SetItem(g.dict.ptr(), g.before_serving.ptr(), Py_None));
    nb::object signal = g[g.signal];
    signal.attr("signal")(signal.attr("SIGTERM"), old_sigterm);
    signal.attr("signal")(signal.attr("SIGINT"), old_sigint);
    if (!is_true(streams_ending)) g[g.AppStatus].attr("should_exit") = nb::bool_(false);
}

/// The server task: serves until the web server is asked to exit, then sets `ended`. It serves inside
/// `scope`, a shielded cancel scope: a cancelled scope around `serve` would otherwise cancel the server
/// mid-run rather than let `serve` stop it, and only cancelling `scope` itself cuts the server short.
/// Should the address be taken between the check and the server's own bind, the web server exits the
/// process (SystemExit, raised while it handles the OSError), which would stop the event loop from
/// under every task: the exit becomes the listen error, noted in `listen_failures` for `serve` to
/// raise, and ends the group as any failure of the server does.
/// The web server puts its signal handler in place when it starts and the one it found back when it
/// stops, as if servers stopped in the reverse order of their start. So each finds the one that stops
/// every serve(), never another server's that it would put back after that server has stopped; once
/// it has stopped, the signals go again to the last started of those still running.
Task run_server(GlobalsRef g, nb::object web_server, nb::object scope, nb::object ended, nb::object host,
                nb::object port, nb::list listen_failures) {
    Local<EnteredContext> shielded{scope};
    Local<nb::object> handlers{(*g)[g->web_server_handlers]}, handler{web_server.attr("handle_exit")};
    install_signal_handler(*g, (*g)[g->on_shutdown_signal]);
    handlers.attr("append")(handler);
    std::exception_ptr failure;
    try {
        co_await call_method(web_server, "serve");
    } catch (nb::python_error &) {
        failure = std::current_exception();
    }
    if (contains(handlers, handler)) handlers.attr("remove")(handler);
    install_signal_handler(*g, serving_signal_handler(*g));
    ended.attr("set")();
    try {
        shielded.leave(failure);
    } catch (nb::python_error &e) {
        nb::object bind_error = steal(PyException_GetContext(e.value().ptr()) ?: Py_NewRef(Py_None));
        if (!e.matches(PyExc_SystemExit) || !exception_matches(bind_error, PyExc_OSError)) throw;
        nb::object listen_failure = listen_error(host, port, bind_error);
        listen_failures.append(listen_failure);
        raise_from(listen_failure, bind_error);
    }
    co_return nb::none();
}

/// Stops the web server as a signal stops it: it closes its sockets, lets the open requests finish
/// within its shutdown limit and shuts its application down (the session manager ends every session),
/// so a stop writes no error and leaves no task behind; cancelling the server task instead would leave
/// its application's life-cycle task to fail with the loop. The wait is shielded from a cancelled
/// scope around `serve` (which keeps cancelling at every await, and asks for this very stop) and
/// bounded: twice the server's limit, past which the caller cancels the server task. A further
/// cancellation of the task itself ends the wait at once, and the server task with it.
Task stop_web_server(GlobalsRef g, nb::object web_server, nb::object ended) {
    web_server.attr("should_exit") = nb::bool_(true);
    nb::object limit = (*g)[g->shutdown_timeout] * nb::int_(2);
    Local<EnteredContext> deadline{
        (*g)[g->anyio].attr("move_on_after")(limit, nb::arg("shield") = nb::bool_(true))};
    std::exception_ptr failure;
    try {
        co_await call_method(ended, "wait");
    } catch (nb::python_error &) {
        failure = std::current_exception();
    }
    deadline.leave(failure);
    co_return nb::none();
}

/// Serves until the shutdown future is cancelled: by the signal handler, or with the task when the
/// task itself is cancelled (also by the group, when the server task fails), during the start-up
/// pause too. However the wait ends, the web server stops as on a signal, and is cut short (its scope
/// cancelled) only when it has not stopped in time.
Task serve_in_group(GlobalsRef g, nb::object server, nb::object web_server, nb::object server_scope,
                    nb::object ended, nb::object task_group, nb::object shutdown_future) {
    task_group.attr("start_soon")(server);
    Local<nb::object> asyncio{(*g)[g->asyncio]};
    std::exception_ptr failure, stop_failure;
    bool cancelled = false;
    try {
        co_await call_method(asyncio, "sleep", (*g)[g->startup_delay]);
        co_await shutdown_future;
    } catch (nb::python_error &e) {
        cancelled = e.matches(asyncio.attr("CancelledError").ptr());
        failure = std::current_exception();
    }
    try {
        co_await stop_web_server(g, web_server, ended);
    } catch (nb::python_error &) {
        stop_failure = std::current_exception();
    }
    server_scope.attr("cancel")();
    task_group.attr("cancel_scope").attr("cancel")();
    if (stop_failure) std::rethrow_exception(stop_failure);
    // The task counts the cancellations requested of it: none means that only the future was cancelled,
    // by the signal handler, and serving ends as asked, without an error.
    if (cancelled && !is_true(asyncio.attr("current_task")().attr("cancelling")())) co_return nb::none();
    if (failure) std::rethrow_exception(failure);
    co_return nb::none();
}

/// The signals' handlers go in before the server task starts, and come out once the last serve() of
/// the process has ended. The web server captures the signals itself while it runs (and restores what
/// it found when it stops): it shuts down gracefully on the signal, and its handler stops every
/// serve() as ours does. Outside its run, the signal reaches our handler directly.
Task serve_body(GlobalsRef g, Args a) {
    nb::handle self = a[0], host = a[1], port = a[2];
    Local<nb::object> mcp{(*g)[g->FastMCP](self.attr("server_name"), nb::arg("host") = host, nb::arg("port") = port)};
    self.attr("_register_tools")(mcp);
    co_await check_listen_address(g, nb::borrow(host), nb::borrow(port));
    log_info(self.attr("_logger"), steal(PyUnicode_FromFormat("MCP adapter at 'http://%S:%S/mcp'", host.ptr(), port.ptr())));
    Local<nb::object> web_server{make_web_server(g, mcp, host, port)};
    Local<nb::object> ended{(*g)[g->asyncio].attr("Event")()};
    Local<nb::object> server_scope{(*g)[g->anyio].attr("CancelScope")(nb::arg("shield") = nb::bool_(true))};
    Local<nb::list> listen_failures{nb::list()};
    Local<nb::object> server = coroutine_function(
        {.name = "run_server", .qualname = "MCPServerAdapter.serve.<locals>.run_server", .module = g->module_name},
        captures(g, nb::object(web_server), nb::object(server_scope), nb::object(ended), nb::borrow(host),
                 nb::borrow(port), nb::list(listen_failures)),
        [](Args, const GlobalsRef &g, const nb::object &web_server, const nb::object &scope,
           const nb::object &ended, const nb::object &host, const nb::object &port, const nb::list &failures) {
            return run_server(g, web_server, scope, ended, host, port, failures);
        });
    Local<nb::object> shutdown_future{(*g)[g->asyncio].attr("Future")()};
    enter_running_serves(*g, shutdown_future);
    Local<nb::object> error;
    try {
        co_await async_with((*g)[g->anyio].attr("create_task_group")(), [&](nb::handle group) {
            return serve_in_group(g, server, web_server, server_scope, ended, nb::borrow(group), shutdown_future);
        });
    } catch (nb::python_error &e) {
        error = nb::borrow(e.value());
    }
    leave_running_serves(*g, shutdown_future);
    // The server that could not listen ended the group: its error is the one to report, not the group.
    if (error.is_valid() && is_true(listen_failures)) reraise(nb::object(listen_failures[0]));
    if (error.is_valid()) reraise(error);
    co_return nb::none();
}

// ---- UpstreamToolError ----

nb::object make_upstream_tool_error() {
    ClassBuilder cls("UpstreamToolError", nb::make_tuple(type_object((PyTypeObject *) PyExc_Exception)),
                     "Raised when a tool call to the upstream MCP server fails.\n"
                     "\n"
                     "Attributes:\n"
                     "    tool_name: The name of the tool as the adapter exposes it.\n"
                     "    upstream_tool: The name of the tool on the upstream server.\n"
                     "    message: The description of the failure.");
    nb::object cell = cls.class_cell();
    nb::str str_ann("str");
    cls.method({.name = "__init__",
                .params = {arg("self"), arg("tool_name").ann(str_ann), arg("upstream_tool").ann(str_ann),
                           arg("message").ann(str_ann),
                           kwonly("cause").ann(nb::str("BaseException | None")) = nb::none()},
                .returns = nb::str("None")},
               captures(cell), [](Args &a, nb::handle cell) -> nb::object {
                   nb::handle self = a[0], upstream_tool = a[2], message = a[3], cause = a[4];
                   self.attr("tool_name") = a[1];
                   self.attr("upstream_tool") = upstream_tool;
                   self.attr("message") = message;
                   nb::object text =
                       steal(PyUnicode_FromFormat("Upstream tool %R failed: %S", upstream_tool.ptr(), message.ptr()));
                   super_of(cell, self).attr("__init__")(text);
                   if (!cause.is_none()) self.attr("__cause__") = cause;
                   return nb::none();
               });
    return cls.build();
}

// ---- MCPToolAdapterConfig ----

nb::object make_tool_adapter_config(const GlobalsRef &g, nb::handle field) {
    ClassBuilder cls("MCPToolAdapterConfig", nb::make_tuple((*g)[nb::str("BaseModel")]),
                     "Routes one tool exposed by the adapter to one tool of the upstream MCP server.\n"
                     "\n"
                     "Attributes:\n"
                     "    name: The tool name exposed by the adapter.\n"
                     "    upstream_tool: The tool name on the upstream MCP server.\n"
                     "    description: The description of the exposed tool.\n"
                     "    input_mapping: Exposed parameter name to upstream parameter name; its keys are the\n"
                     "        exposed tool's parameters.\n"
                     "    transport_output_func: Turns a successful upstream result into the tool's result.");
    nb::object default_transform_output = cls.method(
        {.name = "default_transform_output",
         .doc = "Returns the texts of the result's text items joined by newlines; other items are skipped.",
         .params = {arg("result").ann(nb::str("CallToolResult"))},
         .returns = nb::str("str")},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
            nb::handle result = a[0];
            if (!is_true(result.attr("content"))) return nb::str("");
            nb::object text_content = (*g)[g->TextContent];
            nb::list texts;
            for (nb::handle item : result.attr("content"))
                if (check(PyObject_IsInstance(item.ptr(), text_content.ptr()))) texts.append(item.attr("text"));
            return nb::str("\n").attr("join")(texts);
        });
    cls.decorate("default_transform_output", type_object(&PyStaticMethod_Type));

    nb::str str_ann("str");
    cls.annotate("name", str_ann);
    cls.annotate("upstream_tool", str_ann);
    cls.annotate("description", str_ann);
    cls.annotate("input_mapping", nb::str("dict[str, Any]"),
                 field(nb::arg("default_factory") = type_object(&PyDict_Type)));
    cls.annotate("transport_output_func", nb::str("Callable[[CallToolResult], Any]"),
                 field(nb::arg("default") = default_transform_output));

    cls.method({.name = "get_upstream_args",
                .doc = "Maps the keyword arguments of one call of the exposed tool to the upstream tool's "
                       "arguments.\n\nRaises KeyError when a mapped parameter is missing.",
                .params = {arg("self"), arg("exposed_args").ann(nb::str("dict[str, Any]"))},
                .returns = nb::str("dict[str, Any]")},
               [](Args &a) -> nb::object {
                   nb::handle self = a[0], exposed_args = a[1];
                   nb::object mapping = self.attr("input_mapping");
                   nb::dict upstream_args;
                   if (!is_true(mapping)) return upstream_args;
                   for (nb::handle key : mapping) {
                       if (contains(exposed_args, key)) continue;
                       nb::object text = steal(PyUnicode_FromFormat("Missing required parameter %R", key.ptr()));
                       raise_object(steal(PyObject_CallOneArg(PyExc_KeyError, text.ptr())));
                   }
                   // The call's argument order, not the mapping's: a later name wins a shared upstream name.
                   for (nb::handle entry : exposed_args.attr("items")()) {
                       // `for key, value in exposed_args.items()`
                       auto [key, value] = unpack_two(entry);
                       if (contains(mapping, key)) upstream_args[mapping[key]] = value;
                   }
                   return upstream_args;
               });
    return cls.build();
}

// ---- MCPServerAdapter ----

nb::object make_server_adapter(const GlobalsRef &g) {
    ClassBuilder cls("MCPServerAdapter", nb::make_tuple(),
                     "An MCP server in front of one upstream MCP server that routes and transforms its tools.\n"
                     "\n"
                     "Each route becomes a tool of the adapter's own server, with its own name, description and\n"
                     "parameter names; a call opens a new connection and session to the upstream server, calls\n"
                     "the routed tool with the arguments under their upstream names and returns the upstream\n"
                     "result passed through the route's output function. `serve` runs the server over the\n"
                     "streamable-HTTP transport until SIGTERM or SIGINT arrives or its task is cancelled.");
    nb::str str_ann("str");
    cls.method({.name = "__init__",
                .params = {arg("self"), arg("mcp_url").ann(str_ann),
                           arg("tool_configs").ann(nb::str("list[MCPToolAdapterConfig]")),
                           kwonly("server_name").ann(str_ann) = nb::str("mcp-adapter")},
                .returns = nb::str("None")},
               captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
                   nb::handle self = a[0];
                   self.attr("mcp_url") = a[1];
                   self.attr("tool_configs") = a[2];
                   self.attr("server_name") = a[3];
                   nb::object name = type_of(self).attr("__name__");
                   self.attr("_logger") = (*g)[g->LoggerManager]().attr("get_logger")(name);
                   return nb::none();
               });

    cls.method({.name = "_build_tool_handler",
                .doc = "Builds the server-side handler of one route, with one parameter per mapped name.",
                .params = {arg("self"), arg("config").ann(nb::str("MCPToolAdapterConfig"))},
                .returns = nb::str("Callable[..., Awaitable[Any]]")},
               captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
                   nb::object adapter = nb::borrow(a[0]), config = nb::borrow(a[1]);
                   nb::object handler = coroutine_function(
                       {.name = "tool_handler",
                        .qualname = "MCPServerAdapter._build_tool_handler.<locals>.tool_handler",
                        .module = g->module_name,
                        .params = {varkw().ann(nb::str("Any"))},
                        .returns = nb::str("Any")},
                       captures(g, adapter, config),
                       [](Args call, const GlobalsRef &g, const nb::object &adapter, const nb::object &config) {
                           return run_tool_handler(g, adapter, config, std::move(call));
                       });
                   nb::object raw = (*g)[g->RawArgument], parameter = (*g)[g->Parameter];
                   nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
                   nb::list parameters;
                   nb::dict annotations;
                   for (nb::handle key : nb::iter(nb::list(config.attr("input_mapping").attr("keys")()))) {
                       nb::object p = parameter(key, kind, nb::arg("annotation") = raw);
                       parameters.append(p);
                       annotations[p.attr("name")] = raw;
                   }
                   handler.attr("__signature__") = (*g)[g->Signature](parameters);
                   handler.attr("__annotations__") = annotations;
                   handler.attr("__name__") = config.attr("name");
                   return handler;
               });

    cls.method({.name = "_register_tools",
                .doc = "Registers one tool per route on the server, in the order of the routes.",
                .params = {arg("self"), arg("mcp").ann(nb::str("FastMCP"))},
                .returns = nb::str("None")},
               [](Args &a) -> nb::object {
                   nb::handle self = a[0], mcp = a[1];
                   for (nb::handle config : self.attr("tool_configs")) {
                       nb::object handler = self.attr("_build_tool_handler")(config);
                       mcp.attr("tool")(nb::arg("name") = config.attr("name"),
                                        nb::arg("description") = config.attr("description"))(handler);
                   }
                   return nb::none();
               });

    cls.async_method(
        {.name = "serve",
         .doc = "Serves the routes over streamable HTTP at http://<host>:<port>/mcp until SIGTERM or SIGINT.\n\n"
                "A signal ends serving normally, for every serve() running in the process; a cancellation of "
                "the awaiting task propagates once the server has stopped. Either way the server stops "
                "gracefully, waiting at most _SERVER_SHUTDOWN_TIMEOUT_SEC seconds for the requests still open, "
                "and once no other serve() runs the previous signal handlers are restored. The web "
                "server logs on the standard loggers 'uvicorn.error' and 'uvicorn.access' without a configuration "
                "of its own, so its records go to the application's handlers, at its level. An address it cannot "
                "listen on (a port that is taken, a host that cannot be bound) raises OSError. Must run on the main "
                "thread's event loop.",
         .params = {arg("self"), kwonly("host").ann(str_ann) = nb::str("127.0.0.1"),
                    kwonly("port").ann(nb::str("int")) = nb::int_(7777)},
         .returns = nb::str("None")},
        captures(g), [](Args a, const GlobalsRef & g) { return serve_body(g, std::move(a)); });
    return cls.build();
}

}  // namespace

void exec_adapters_mcp_mcp_server_adapter(nb::module_ &m) {
    m.doc() = "MCP server adapter: re-exposes tools of an upstream MCP server under new names and parameters.";
    // Annotations stay text, resolved by whoever introspects them.
    m.attr("annotations") = import_from("__future__", "annotations");
    m.attr("asyncio") = import("asyncio");
    m.attr("signal") = import("signal");
    from_import(m, "collections.abc", {"Awaitable", "Callable"});
    from_import(m, "inspect", {"Parameter", "Signature"});
    from_import(m, "typing", {"Annotated", "Any"});
    m.attr("anyio") = import("anyio");
    from_import(m, "mcp", {"ClientSession"});
    from_import(m, "mcp.client.streamable_http", {"streamable_http_client"});
    from_import(m, "mcp.server.fastmcp", {"FastMCP"});
    from_import(m, "mcp.shared._httpx_utils", {"MCP_DEFAULT_SSE_READ_TIMEOUT", "MCP_DEFAULT_TIMEOUT"});
    from_import(m, "mcp.types", {"CallToolResult", "TextContent"});
    from_import(m, "pydantic", {"BaseModel", "Field", "PlainValidator"});
    from_import(m, "vexa_core.logging", {"LoggerManager"});
    from_import(m, "sse_starlette.sse", {"AppStatus"});
    m.attr("uvicorn") = import("uvicorn");
    m.attr("httpx") = import("httpx");
    m.attr("logging") = import("logging");
    m.attr("re") = import("re");
    from_import(m, "contextvars", {"ContextVar"});
    from_import(m, "urllib.parse", {"unquote", "unquote_plus", "urlsplit", "urlunsplit"});
    from_import(m, "mcp.shared.exceptions", {"McpError"});

    m.attr("_UPSTREAM_NETWORK_ERRORS") =
        nb::make_tuple(nb::handle(PyExc_ConnectionError), nb::handle(PyExc_TimeoutError), nb::handle(PyExc_OSError));
    // What the HTTP client raises for a refused, reset or timed-out connection, in classes of its own.
    m.attr("_UPSTREAM_TRANSPORT_ERRORS") = nb::make_tuple(m.attr("httpx").attr("TransportError"));
    // What the HTTP client raises for an error status of the upstream.
    m.attr("_UPSTREAM_STATUS_ERRORS") = nb::make_tuple(m.attr("httpx").attr("HTTPStatusError"));
    m.attr("_SERVER_STARTUP_DELAY_SEC") = nb::float_(0.5);
    // How long a stopping web server waits for its open requests before it cancels them.
    m.attr("_SERVER_SHUTDOWN_TIMEOUT_SEC") = nb::float_(2.0);
    // The limit of one whole upstream call: the client's read timeout, which one slow answer may take
    // in full, and its timeout for everything else, which connecting and the handshake may take.
    m.attr("_UPSTREAM_CALL_TIMEOUT_SEC") = m.attr("MCP_DEFAULT_SSE_READ_TIMEOUT") + m.attr("MCP_DEFAULT_TIMEOUT");
    // Made on the first upstream call, then shared by the clients of every later one.
    m.attr("_UPSTREAM_SSL_CONTEXT") = nb::none();
    // What the session raises when the connection under it has closed (the client logs why).
    m.attr("_UPSTREAM_CLOSED_ERRORS") =
        nb::make_tuple(m.attr("anyio").attr("ClosedResourceError"), m.attr("anyio").attr("BrokenResourceError"));
    // The loggers of the HTTP client, its transport and the MCP client, which print the upstream URL.
    m.attr("_URL_LOGGERS") = nb::make_tuple("httpx", "httpcore.connection", "httpcore.http11", "httpcore.http2",
                                            "httpcore.proxy", "httpcore.socks", "mcp.client.streamable_http");
    // The redacting record factories made so far, by id, while they live (see install_record_redaction).
    m.attr("_log_record_factories") = import("weakref").attr("WeakValueDictionary")();
    // A URL is a scheme (a letter, then letters, digits, "+", "-" or "."), "://" and what follows up to a
    // space, quote or angle bracket; group 2 is the URL, group 1 the scheme characters before its first
    // letter, kept as they are. A match starts only where a run of scheme characters starts, and the run
    // is never given back: a scheme may start at any letter of the run and always ends where the run does,
    // so retrying from the later letters or shorter lengths finds nothing new, and would cost time
    // quadratic in the run's length over text the upstream controls.
    m.attr("_URL_PATTERN") =
        m.attr("re").attr("compile")(R"((?<![A-Za-z0-9+.\-])([0-9+.\-]*+)([A-Za-z][A-Za-z0-9+.\-]*+://[^\s'"<>]+))");  // lint-ignore
    // A URL split as RFC 3986 splits it: user information and host, the path, the query and the fragment.
    m.attr("_URL_PARTS") = m.attr("re").attr("compile")(  // lint-ignore
        R"([A-Za-z][A-Za-z0-9+.\-]*://([^/?#]*)[^?#]*(?:\?([^#]*))?(?:#(.*))?\Z)", m.attr("re").attr("S"));
    // Inside an upstream call: the redaction of its URL, for the record factory to apply.
    m.attr("_upstream_call") = m.attr("ContextVar")("_upstream_call", nb::arg("default") = nb::none());

    auto globals = make_state<Globals>(m);
    GlobalsRef g = globals;
    def(m,
        {.name = "_redact_url",
         .doc = "Returns the URL with its user information, query and fragment replaced by '***'.",
         .params = {arg("url").ann(nb::str("str"))},
         .returns = nb::str("str")},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object { return redact_url(*g, a[0]); });
    nb::object redact_match = function(
        {.name = "_redact_match", .qualname = "_redact_urls.<locals>._redact_match", .params = {arg("match")}},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
            nb::handle match = a[0];
            nb::object url = redact_url(*g, match.attr("group")(2));
            return steal(PyUnicode_Concat(match.attr("group")(1).ptr(), url.ptr()));
        });
    def(m,
        {.name = "_redact_urls",
         .doc = "Returns the text with every URL in it redacted as _redact_url does.",
         .params = {arg("text").ann(nb::str("str"))},
         .returns = nb::str("str")},
        captures(g, redact_match), [](Args &a, const GlobalsRef & g, nb::handle redact_match) -> nb::object {
            nb::handle text = a[0];
            // Every URL holds "://": a text without it (most log lines) goes back as it came, after one
            // plain search instead of a pattern tried at every position.
            if (PyUnicode_CheckExact(text.ptr()) && !contains(text, nb::str("://"))) return nb::borrow(text);
            return (*g)[g->url_pattern].attr("sub")(redact_match, text);
        });
    def(m,
        {.name = "_upstream_record_filter",
         .doc = "Log filter: inside an upstream call, redacts a record that the factory in place made without "
                "redacting it (a factory the application installed while the call ran).",
         .params = {arg("record").ann(nb::str("logging.LogRecord"))},
         .returns = nb::str("bool")},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
            nb::object redaction = (*g)[g->upstream_call].attr("get")();
            if (redaction.is_none()) return nb::bool_(true);
            nb::object current = (*g)[g->logging].attr("getLogRecordFactory")();
            if (!is_redacting_factory(*g, current)) redact_upstream_record(*g, a[0], redaction);
            return nb::bool_(true);
        });
    nb::object make_redaction =
        def(m,
            {.name = "_upstream_redaction",
             .doc = "Returns what it takes to redact the secrets of the upstream URL in every spelling: the "
                    "pattern of the secrets, that of their heads before a '...' and that of their tails after "
                    "one in the text read backwards, or () when it has none.",
             .params = {arg("url").ann(nb::str("str"))},
             .returns = nb::str("tuple")},
            captures(g), [](Args &a, const GlobalsRef & g) -> nb::object { return upstream_redaction(*g, a[0]); });
    // Made once per URL: a pattern of many spellings takes milliseconds to compile, the call far less.
    m.attr("_upstream_redaction") = import("functools").attr("lru_cache")(nb::arg("maxsize") = 64)(make_redaction);
    def(m,
        {.name = "_redact_upstream_text",
         .doc = "Returns the text with the secrets of the upstream URL, in every spelling, and every URL in it "
                "redacted, as the adapter redacts the records and the error texts of a call to that URL.",
         .params = {arg("text").ann(nb::str("str")), arg("url").ann(nb::str("str"))},
         .returns = nb::str("str")},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
            return redact_text(*g, a[0], redaction_of(*g, a[1]));
        });

    nb::object keep_argument =
        def(m,
            {.name = "_keep_argument",
             .doc = "Returns the argument as the client sent it.",
             .params = {arg("value").ann(nb::str("Any"))},
             .returns = nb::str("Any")},
            [](Args &a) -> nb::object { return nb::borrow(a[0]); });
    // The annotation of the exposed tools' parameters: any value, passed on as the client sent it, and
    // advertised as any value. The server parses a text argument that reads as JSON (the text "null",
    // "[1, 2]") into what it denotes before validating it, for every parameter but one declared `str`:
    // declared `str`, and validated by a function that keeps it, the argument reaches the upstream as
    // the same text the client sent, and any other value as it was sent.
    m.attr("_RawArgument") = m.attr("Annotated")[nb::make_tuple(
        type_object(&PyUnicode_Type),
        m.attr("PlainValidator")(keep_argument, nb::arg("json_schema_input_type") = m.attr("Any")))];

    // The serve() calls running in the process: the futures whose cancellation stops them, in the order
    // they began; the signal handlers of their web servers that are in place, in the order they were put
    // there; and the handlers of SIGTERM and SIGINT and the event streams' flag that the first found, for
    // the last to put back (None while none runs).
    m.attr("_running_serves") = nb::list();
    m.attr("_web_server_signal_handlers") = nb::list();
    m.attr("_before_serving") = nb::none();
    def(m,
        {.name = "_on_shutdown_signal",
         .doc = "Signal handler of SIGTERM and SIGINT while serve() calls run: stops every one of them.",
         .params = {arg("signum").ann(nb::str("int")), arg("frame").ann(nb::str("Any"))},
         .returns = nb::str("None")},
        captures(g), [](Args &, const GlobalsRef &g) -> nb::object {
            // A handler runs between any two steps of the main thread, the loop's own code included, and
            // the loop may be asleep in its selector: it is woken and cancels the future itself. A serve()
            // whose loop was closed under it never ran to its end to leave the list: an error raised here
            // would surface at whatever step the main thread was taking.
            nb::list running((*g)[g->running_serves]);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(running.ptr()); ++i) {
                nb::object shutdown_future = sequence_item(running, i);
                nb::object loop = shutdown_future.attr("get_loop")();
                if (is_true(shutdown_future.attr("done")()) || is_true(loop.attr("is_closed")())) continue;
                loop.attr("call_soon_threadsafe")(shutdown_future.attr("cancel"));
            }
            return nb::none();
        });

    m.attr("UpstreamToolError") = make_upstream_tool_error();
    m.attr("MCPToolAdapterConfig") = make_tool_adapter_config(g, m.attr("Field"));
    m.attr("MCPServerAdapter") = make_server_adapter(g);
}

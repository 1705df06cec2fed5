// vexa_core.adapters.mcp._redaction: keeps the credentials of the upstream URL out of what an upstream call logs and reports
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

using namespace vx;

namespace {

/// The module namespace, read at call time so a patched module attribute is seen, and the interned
/// names the functions look up in it.
struct Globals : ModuleGlobals {
    using ModuleGlobals::ModuleGlobals;
    nb::object logging = interned("logging"), httpx = interned("httpx"), re = interned("re");
    nb::object McpError = interned("McpError");
    nb::object urlsplit = interned("urlsplit"), urlunsplit = interned("urlunsplit");
    nb::object unquote = interned("unquote"), unquote_plus = interned("unquote_plus");
    nb::object url_pattern = interned("_URL_PATTERN"), url_parts = interned("_URL_PARTS");
    nb::object url_loggers = interned("_URL_LOGGERS"), seen_loggers = interned("_seen_loggers");
    nb::object credential_names = interned("_CREDENTIAL_NAMES");
    nb::object credential_name_parts = interned("_CREDENTIAL_NAME_PARTS");
    nb::object name_separators = interned("_NAME_SEPARATORS"), generated_value = interned("_GENERATED_VALUE");
    nb::object token_counts = interned("_TOKEN_COUNTS");
    nb::object upstream_call = interned("_upstream_call"), record_factory = interned("_record_factory");
    nb::object upstream_redaction = interned("upstream_redaction");
    nb::object redact_urls = interned("redact_urls"), record_filter = interned("record_filter");
};
using GlobalsRef = State<const Globals>;

// ---- the URLs in a text ----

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

// ---- the secrets of the upstream URL ----

/*
 * What a part of the upstream URL is decides where it is hidden, as the logging conventions of the
 * field decide it (the user information always, the values of the query keys that name a credential):
 *
 *   - a credential is hidden wherever it stands, in every spelling, its cut ends beside a "..." too:
 *     the whole user information, the password, the user when the password is empty or absent (a key
 *     given as the user), the Basic credentials made of them, the value of a query (or fragment) key
 *     that names a credential, and any value that looks generated, as API keys and tokens do. A
 *     credential shorter than four characters is no word that prose can be told from: it goes only
 *     where it stands as that part of a URL, as the pieces below do.
 *   - anything else of the URL is the upstream's ordinary vocabulary ("Europe/Berlin", "created_at",
 *     "2025-11-25"), read as written wherever it stands on its own: a `key=value` piece (or a bare
 *     value) of the query or the fragment is hidden where it stands in a URL, after its "?", "&" (an
 *     HTML "&amp;" too) or "#", and a query of several pieces after its "?", a fragment after its "#",
 *     each delimiter also percent-encoded, and each not followed by what would continue it.
 */
enum class SecretRole : long { none, free, userinfo, password, pair, query, fragment };

constexpr Py_ssize_t shortest_free_credential = 4;

/// Whether `key`, a key of the query or of the fragment as written, names a credential: decoded,
/// lowercased and without its separators ("X-Goog-Signature" reads "xgoogsignature") and the words of
/// `_TOKEN_COUNTS`, it is one of `_CREDENTIAL_NAMES` ("key", "sig") or holds one of
/// `_CREDENTIAL_NAME_PARTS` ("token", "secret").
bool is_credential_name(const Globals &g, nb::handle key) {
    nb::object name = g[g.unquote_plus](key).attr("lower")();
    name = g[g.name_separators].attr("sub")(nb::str(""), name);
    // A model's tokens are counted, never presented: "max_tokens=1024" would otherwise hide every 1024.
    name = g[g.token_counts].attr("sub")(nb::str(""), name);
    if (contains(g[g.credential_names], name)) return true;
    for (nb::handle part : nb::iter(g[g.credential_name_parts]))
        if (contains(name, part)) return true;
    return false;
}

/// Whether `value`, decoded, looks generated (`_GENERATED_VALUE`): a long run of the characters of
/// tokens and encodings, letters and digits mixed.
bool looks_generated(const Globals &g, nb::handle value) {
    return !g[g.generated_value].attr("fullmatch")(g[g.unquote](value)).is_none();
}

/// Adds the secret parts of the URL `text` to `parts`, each as (its text as written, its SecretRole
/// when it is at least shortest_free_credential long, its SecretRole when shorter): the user
/// information, the password, and the user when it looks generated or no password follows it; the
/// query, each of its pieces and the values among them that are credentials; the fragment, likewise.
/// The URL is split as RFC 3986 splits it, which never fails: `urlsplit` refuses a "[" in the user
/// information, and a part that is never split out is known in no spelling at all.
void add_secret_parts(const Globals &g, nb::handle text, nb::list &parts) {
    auto add = [&](nb::handle part, SecretRole long_role, SecretRole short_role) {
        parts.append(nb::make_tuple(part, nb::int_(static_cast<long>(long_role)),
                                    nb::int_(static_cast<long>(short_role))));
    };
    // `for piece in text.split("&")`: a piece without "=" is a value of its own.
    auto add_pieces = [&](nb::handle pieces) {
        for (nb::handle piece : nb::iter(pieces.attr("split")("&"))) {
            add(piece, SecretRole::pair, SecretRole::pair);
            nb::object key_value = piece.attr("partition")("=");
            bool keyed = is_true(key_value[1]);
            nb::object value = keyed ? nb::object(key_value[2]) : nb::borrow(piece);
            if ((keyed && is_credential_name(g, key_value[0])) || looks_generated(g, value))
                add(value, SecretRole::free, SecretRole::none);
        }
    };
    nb::object match = g[g.url_parts].attr("match")(text);
    if (match.is_none()) return;
    nb::object netloc = match.attr("group")(1);
    if (contains(netloc, nb::str("@"))) {
        nb::object userinfo = netloc.attr("rpartition")("@")[0];
        nb::object user_password = userinfo.attr("partition")(":");
        add(userinfo, SecretRole::free, SecretRole::userinfo);
        nb::object user = user_password[0], password = user_password[2];
        if (is_true(password)) {
            add(password, SecretRole::free, SecretRole::password);
            if (looks_generated(g, user)) add(user, SecretRole::free, SecretRole::none);
        } else {
            // Without a password the user is the credential: an API key given as the user of Basic
            // authentication ("KEY:@host", "KEY@host").
            add(user, SecretRole::free, SecretRole::none);
        }
    }
    nb::object query = match.attr("group")(2);
    if (!query.is_none()) {
        // A query of one piece is that piece.
        if (contains(query, nb::str("&"))) add(query, SecretRole::query, SecretRole::query);
        add_pieces(query);
    }
    nb::object fragment = match.attr("group")(3);
    if (!fragment.is_none()) {
        add(fragment, SecretRole::fragment, SecretRole::fragment);
        add_pieces(fragment);
    }
}

// ---- the spellings of a secret ----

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
/// class of the characters its spellings start with, then by the spellings of each of the four on their
/// own, as tuples of patterns that each start with a plain character. As written: the character itself,
/// percent-encoded in UTF-8 (the escapes in either case) and "+" for a space. Escaped: the inside of a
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
    nb::str empty("");
    // Per scheme (written, escaped, written reversed, escaped reversed): the patterns of the spellings,
    // and the same split so that each starts with a plain character.
    std::array<nb::list, 4> spellings, plain;
    nb::list firsts;
    // What a token adds to a character class of the characters a spelling may start with: a class
    // token its inside, an escaped character itself.
    auto member = [](nb::handle token) {
        nb::object text = nb::borrow(token);
        return PyUnicode_ReadChar(text.ptr(), 0) == '[' ? quoted_inside(text, 1) : text;
    };
    // A spelling that starts with a class (a hexadecimal digit in either case, read backwards) becomes
    // one pattern per character of the class.
    auto add_plain = [&](nb::list &into, nb::handle tokens) {
        nb::object rest = empty.attr("join")(steal(PySequence_GetSlice(tokens.ptr(), 1, PY_SSIZE_T_MAX)));
        nb::object head = sequence_item(tokens, 0);
        if (PyUnicode_ReadChar(head.ptr(), 0) != '[') {
            into.append(steal(PyUnicode_Concat(head.ptr(), rest.ptr())));
            return;
        }
        for (nb::handle character : nb::iter(quoted_inside(head, 1)))
            into.append(steal(PyUnicode_Concat(character.ptr(), rest.ptr())));
    };
    auto add = [&](size_t scheme, nb::handle tokens) {
        nb::object pattern = empty.attr("join")(tokens);
        if (contains(spellings[scheme], pattern)) return;
        nb::list back = reversed_list(tokens);
        spellings[scheme].append(pattern);
        spellings[scheme + 2].append(empty.attr("join")(back));
        add_plain(plain[scheme], tokens);
        add_plain(plain[scheme + 2], back);
        firsts.append(member(sequence_item(tokens, 0)));
    };
    constexpr size_t written = 0, escaped = 1;
    auto both = [&](nb::handle tokens) {
        add(written, tokens);
        add(escaped, tokens);
    };
    add(written, spelling_of(g, c));
    add(escaped, spelling_of(g, repr_inside(c, 1)));
    Py_UCS4 code = PyUnicode_ReadChar(c.ptr(), 0);
    nb::object data = c.attr("encode")("utf-8", "surrogatepass");
    if (encode_alnum || code >= 0x80 || !Py_UNICODE_ISALNUM(code)) both(percent_spelling(data));
    if (code == ' ') {
        nb::list plus;
        plus.append(nb::str(R"(\+)"));
        both(plus);
    }
    add(escaped, spelling_of(g, repr_inside(data, 2)));
    add(escaped, spelling_of(g, quoted_inside(import("json").attr("dumps")(c), 1), true));
    if (code == '\'' || code == '"') {
        nb::object backslashed = steal(PyUnicode_FromFormat("\\%U", c.ptr()));
        add(escaped, spelling_of(g, backslashed));
    }
    nb::str alternation("|");
    auto group = [&](nb::list &alternatives) {
        return steal(PyUnicode_FromFormat("(?:%U)", alternation.attr("join")(alternatives).ptr()));
    };
    auto tuple = [](nb::list &alternatives) { return steal(PySequence_Tuple(alternatives.ptr())); };
    return nb::make_tuple(group(spellings[0]), group(spellings[1]), group(spellings[2]), group(spellings[3]),
                          empty.attr("join")(firsts), tuple(plain[0]), tuple(plain[1]), tuple(plain[2]),
                          tuple(plain[3]));
}

// The shortest and the longest end of a secret that a cut text may keep beside its "...": shorter ones
// are too common in plain text to take for a secret, and truncated reprs keep some 25 characters.
constexpr Py_ssize_t shortest_cut_piece = 3, longest_cut_piece = 32;
// The longest secret whose letters and digits are also matched percent-encoded: a token of a thousand
// characters (a JWT) would make a pattern that takes a second to compile.
constexpr Py_ssize_t longest_fully_spelled_secret = 64;

/// The patterns of the secrets, joined into the redaction's patterns by upstream_redaction: each an
/// alternative that starts with a plain character (see upstream_redaction).
struct SecretPatterns {
    nb::list wholes;  // every spelling of each secret
    nb::list heads;   // the heads of the secrets that a cut text keeps before a "..."
    nb::list tails;   // their tails after one, read backwards
};

/// Adds to `alternatives` the patterns of the heads that a cut text keeps of the text whose characters'
/// patterns are `characters`, one for each spelling in `first` of its first character: its first three
/// characters, then each further one as long as the one before it is there, up to 32 characters and
/// shorter than the text; none for a text too short to be cut.
void add_head_patterns(nb::list &alternatives, nb::handle first, nb::handle characters) {
    nb::str empty("");
    Py_ssize_t length = PyList_GET_SIZE(characters.ptr()), longest = std::min(longest_cut_piece, length - 1);
    if (longest < shortest_cut_piece) return;
    nb::object head = empty;
    for (Py_ssize_t i = longest - 1; i >= shortest_cut_piece; --i)
        head = steal(PyUnicode_FromFormat("(?:%U%U)?", sequence_item(characters, i).ptr(), head.ptr()));
    nb::object next = steal(PySequence_GetSlice(characters.ptr(), 1, shortest_cut_piece));
    head = steal(PyUnicode_Concat(empty.attr("join")(next).ptr(), head.ptr()));
    for (nb::handle spelled : nb::iter(first))
        alternatives.append(steal(PyUnicode_Concat(spelled.ptr(), head.ptr())));
}

/// Where a secret of a role is hidden (see secret_context): the patterns of what must end where it
/// starts (one of them, or, `negated`, none of them) and the pattern of what must follow it. A role
/// hidden nowhere is not `hidden`; a credential, hidden wherever it stands, needs nothing around it.
struct SecretContext {
    bool hidden = false;
    bool negated = false;
    std::vector<const char *> before;
    const char *after = "";
};

/// Where a secret of `role` is hidden.
SecretContext secret_context(SecretRole role) {
    // What would continue a value: a sentence's closing period does not, a dot inside it does.
    const char *ended = R"((?![\w\-~%+=]|\.[\w\-~%+=]))";
    switch (role) {
        case SecretRole::free: return {.hidden = true};
        case SecretRole::userinfo: return {true, true, {R"([\w\-.~%!$&'()*+,;=:])"}, "(?=@|%40)"};
        case SecretRole::password: return {true, false, {":", "%3[Aa]"}, "(?=@|%40)"};
        case SecretRole::query: return {true, false, {R"(\?)", "%3[Ff]"}, ended};
        case SecretRole::pair: return {true, false, {"[?&#]", "&amp;", "%3[Ff]", "%26", "%23"}, ended};
        case SecretRole::fragment: return {true, false, {"#", "%23"}, ended};
        default: return {};
    }
}

/// The pattern that checks what stands before a secret (`context`), once the spelling `first` of its
/// first character (a pattern of fixed width) has matched: look-behinds over what came before and that
/// spelling, which a look-behind at the secret's start would otherwise try at every character that
/// starts a spelling.
nb::object context_behind(const SecretContext &context, nb::handle first) {
    nb::list checks;
    for (const char *before : context.before)
        checks.append(steal(PyUnicode_FromFormat(context.negated ? "(?<!%s%U)" : "(?<=%s%U)", before, first.ptr())));
    if (context.negated || PyList_GET_SIZE(checks.ptr()) < 2) return nb::str("").attr("join")(checks);
    return steal(PyUnicode_FromFormat("(?:%U)", nb::str("|").attr("join")(checks).ptr()));
}

/// Adds the patterns of the secret text `secret` of `role` (see secret_context) in each scheme of
/// spellings, the escaped scheme only where it differs: of the whole text, and, for a credential, of
/// the heads and the tails that a cut text keeps. Each pattern is split into one alternative per
/// spelling of its first character, which it starts with; a secret that needs something before it
/// then checks that the next character can follow (one look at a character class) before it looks
/// behind. `cache` holds the patterns of each character met so far.
void add_secret_patterns(const Globals &g, nb::handle secret, SecretRole role, nb::dict &cache,
                         SecretPatterns &out) {
    SecretContext context = secret_context(role);
    if (!context.hidden) return;
    bool encode_alnum = PyUnicode_GetLength(secret.ptr()) <= longest_fully_spelled_secret;
    std::array<nb::list, 4> schemes;  // written, escaped, each forwards and backwards
    nb::object first, second, last;   // the patterns of the first, second and last characters
    for (nb::handle c : nb::iter(secret)) {
        nb::object key = nb::make_tuple(c, nb::bool_(encode_alnum));
        nb::object patterns = dict_get(cache, key);
        if (!patterns.is_valid()) cache[key] = patterns = character_pattern(g, c, encode_alnum);
        for (size_t i = 0; i < schemes.size(); ++i)
            schemes[i].append(sequence_item(patterns, static_cast<Py_ssize_t>(i)));
        if (!first.is_valid())
            first = patterns;
        else if (!second.is_valid())
            second = patterns;
        last = patterns;
    }
    nb::object next = nb::str("");
    if (!context.before.empty() && second.is_valid())
        next = steal(PyUnicode_FromFormat("(?=[%U])", sequence_item(second, 4).ptr()));
    nb::str empty("");
    for (size_t scheme : {0, 1}) {
        if (scheme == 1 && schemes[1].equal(schemes[0])) break;
        auto index = static_cast<Py_ssize_t>(scheme);
        nb::object rest = empty.attr("join")(steal(PySequence_GetSlice(schemes[scheme].ptr(), 1, PY_SSIZE_T_MAX)));
        for (nb::handle spelled : nb::iter(sequence_item(first, 5 + index)))
            out.wholes.append(steal(PyUnicode_FromFormat("%U%U%U%U%s", spelled.ptr(), next.ptr(),
                                                         context_behind(context, spelled).ptr(), rest.ptr(),
                                                         context.after)));
        if (role != SecretRole::free) continue;
        // A tail read backwards is the head of the secret read backwards, before the "..." read backwards.
        add_head_patterns(out.heads, sequence_item(first, 5 + index), schemes[scheme]);
        add_head_patterns(out.tails, sequence_item(last, 7 + index), reversed_list(schemes[scheme + 2]));
    }
}

/// `upstream_redaction(url)`: what it takes to redact the secrets of the upstream URL `url`, or an
/// empty tuple when it has none (an empty part is no secret: replacing the empty text would put the
/// mark between every two characters). Three patterns: one matching every spelling of every secret
/// where it is hidden (see secret_context), the longest secret first so that a part that holds another
/// goes whole; one matching the heads of the credentials before a "...", and one matching their tails
/// after one in the text read backwards (see hide_cut_ends), both None when no credential is long
/// enough to be cut. The secrets are the parts of the URL as written and as the HTTP client writes it,
/// each also decoded (with "+" for a space and without), plus the credentials of the Authorization
/// header that the client makes of the user information. Made once per URL (the module caches it).
nb::object upstream_redaction(const Globals &g, nb::handle url) {
    nb::list parts;
    add_secret_parts(g, url, parts);
    nb::object httpx = g[g.httpx];
    try {
        nb::object parsed = httpx.attr("URL")(url);
        add_secret_parts(g, nb::str(parsed), parts);
        if (is_true(parsed.attr("userinfo"))) {
            nb::int_ free(static_cast<long>(SecretRole::free));
            parts.append(nb::make_tuple(basic_authorization(g, parsed).attr("partition")(" ")[2], free, free));
        }
    } catch (nb::python_error &e) {
        // A URL the client cannot parse or encode is never requested: it writes nothing of it.
        if (!e.matches(httpx.attr("InvalidURL").ptr()) && !e.matches(PyExc_UnicodeError)) throw;
    }
    nb::set secrets;
    for (nb::handle part : nb::iter(parts)) {
        nb::object text = sequence_item(part, 0), long_role = sequence_item(part, 1);
        nb::object short_role = sequence_item(part, 2);
        for (nb::object spelled : {text, g[g.unquote](text), g[g.unquote_plus](text)}) {
            if (!is_true(spelled)) continue;
            bool long_enough = PyUnicode_GetLength(spelled.ptr()) >= shortest_free_credential;
            nb::object role = long_enough ? long_role : short_role;
            if (nb::cast<long>(role) != static_cast<long>(SecretRole::none)) secrets.add(nb::make_tuple(spelled, role));
        }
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
    // Every alternative starts with a plain character, and nothing stands before them: the search then
    // skips, in one scan, to the next character that starts one, and there tries only those that start
    // with it. Before the alternatives, a look-ahead at the characters that may start them (or a
    // look-behind in each) would run the whole matcher at every position of a text, most of which holds
    // no secret, and enter every alternative at each candidate.
    nb::str alternation("|");
    auto joined = [&](nb::list &alternatives, const char *after) {
        nb::list each;
        for (nb::handle alternative : nb::iter(alternatives))
            each.append(steal(PyUnicode_FromFormat("%U%s", alternative.ptr(), after)));
        return compile(alternation.attr("join")(each));
    };
    nb::object whole = joined(patterns.wholes, "");
    if (!is_true(patterns.heads)) return nb::make_tuple(whole, nb::none(), nb::none());
    nb::object heads = joined(patterns.heads, R"((?=\.\.\.))"), tails = joined(patterns.tails, R"((?=\.\.\.))");
    return nb::make_tuple(whole, heads, tails);
}

// ---- redacting a text and a record ----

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

// ---- the records of an upstream call ----

/// What the manager's table of loggers `table` holds under `name` (null when nothing), as
/// `table.get(name)` gives it: an application may make the table a mapping of its own.
nb::object table_entry(nb::handle table, nb::handle name) {
    if (PyDict_CheckExact(table.ptr())) return dict_get(table, name);
    nb::object entry = table.attr("get")(name);
    return entry.is_none() ? nb::object() : entry;
}

/// Whether the logger that the record `name` names carries `filter`, which redacts the record before any
/// handler sees it: the root logger goes by "root", the others by their names in the manager's table.
/// The filters are compared by identity, so no `__eq__` of an application's filter runs.
bool logger_filters(const Globals &g, nb::handle name, nb::handle filter) {
    nb::object logging = g[g.logging];
    nb::object logger;
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "root") == 0)
        logger = logging.attr("root");
    else
        logger = table_entry(logging.attr("Logger").attr("manager").attr("loggerDict"), name);
    if (!logger.is_valid() || !check(PyObject_IsInstance(logger.ptr(), logging.attr("Logger").ptr()))) return false;
    nb::object filters = logger.attr("filters");
    if (!PyList_Check(filters.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(filters.ptr()); ++i)
        if (sequence_item(filters, i).is(filter)) return true;
    return false;
}

/// A log record factory that makes the record with `factory` and, inside an upstream call, redacts it
/// (see redact_upstream_record), unless its logger's filter will: that one holds even when the
/// application has replaced the factory, and a record is redacted once.
nb::object redacting_record_factory(const GlobalsRef &g, nb::handle factory) {
    nb::object wrapper = function(
        {.name = "_make_log_record",
         .module = g->module_name,
         .params = {varargs(), varkw()},
         .returns = nb::str("logging.LogRecord")},
        captures(g, nb::borrow(factory)),
        [](Args &a, const GlobalsRef &g, const nb::object &factory) -> nb::object {
            nb::object record = call_with(factory, a.var(), a.kw());
            nb::object redaction = (*g)[g->upstream_call].attr("get")();
            if (redaction.is_none()) return record;
            if (!logger_filters(*g, record.attr("name"), (*g)[g->record_filter]))
                redact_upstream_record(*g, record, redaction);
            return record;
        });
    wrapper.attr("__wrapped__") = factory;
    return wrapper;
}

/// Whether the logger name `name` is `prefix` or one of its children.
bool is_logger_under(nb::handle name, nb::handle prefix) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t length = check(PyUnicode_GetLength(prefix.ptr()));
    if (!check(PyUnicode_Tailmatch(name.ptr(), prefix.ptr(), 0, length, -1))) return false;
    return PyUnicode_GetLength(name.ptr()) == length || PyUnicode_ReadChar(name.ptr(), length) == '.';
}

/// Appends `name` to `names` when it names a logger that prints the upstream URL: one of `prefixes` (a
/// tuple of str, `_URL_LOGGERS`) or a child of one. Runs no Python code for a name of type str.
void add_if_url_logger(nb::handle names, nb::handle name, nb::handle prefixes) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(prefixes.ptr()); ++i) {
        if (!is_logger_under(name, sequence_item(prefixes, i))) continue;
        check(PyList_Append(names.ptr(), name.ptr()));
        return;
    }
}

/*
 * The names of the loggers that print the upstream URL, found without reading the manager's whole table
 * at each call: an application may hold a logger per session or tenant, a hundred thousand of them, and
 * a walk over all of them would make every call cost more than the call itself.
 *
 * The table is a dict that only grows in ordinary use: the manager adds an entry for each new logger and
 * for each missing parent of one (a placeholder), and later puts the parent's logger in place of its
 * placeholder, under the same key, where the entry stays. So `_seen_loggers` keeps the table last read,
 * the URL loggers' names it was read for, its length and newest key then, and the names in it of the URL
 * loggers, placeholders' too (a logger may take their place later). A call reads only the entries added
 * since, from the end, and the caller finds each logger under its name afresh. Whatever else happened to
 * the table shows, and the table is read whole once: it is another object (the application made a new
 * manager or a new table), it is shorter than it was, or the entry before the added ones is not the newest
 * one seen, compared by identity (entries were removed). One edit reads as growth: the newest entry
 * removed and put back last after other entries were removed and added, which takes code that edits the
 * table by hand, as logging itself never does.
 *
 * Nothing is hooked: the manager's getLogger, the logger class and the table are the application's to
 * replace (logging.setLoggerClass, a manager of its own), and a hook put in any of them would be dropped
 * or sit under another. A table of the interpreter's own dict type is read without running Python code,
 * so no other thread changes it or the state while it is read (a logger made by one at the same time is
 * read at the next call); a table of another type (a mapping of the application's, whose iteration runs
 * its code) is read whole at each call.
 */
nb::object url_logger_names(const Globals &g, nb::handle table, nb::handle prefixes) {
    nb::list names;
    // The whole table, as a list of its keys: its newest is the last.
    auto read_whole = [&] {
        nb::object keys = steal(PySequence_List(table.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i)
            add_if_url_logger(names, sequence_item(keys, i), prefixes);
        return keys;
    };
    if (!PyDict_CheckExact(table.ptr())) {
        read_whole();
        return names;
    }
    Py_ssize_t size = PyDict_GET_SIZE(table.ptr());
    nb::object seen = g[g.seen_loggers];
    // The keys added since the table was last read, newest first, when it has only grown since.
    std::vector<nb::object> added;
    bool grown = false;
    if (PyTuple_CheckExact(seen.ptr()) && PyTuple_GET_SIZE(seen.ptr()) == 5 && sequence_item(seen, 0).is(table) &&
        sequence_item(seen, 1).equal(prefixes) && PyList_CheckExact(sequence_item(seen, 4).ptr())) {
        Py_ssize_t known = PyLong_AsSsize_t(sequence_item(seen, 2).ptr());
        if (known == -1 && PyErr_Occurred()) raise_pending();
        if (known >= 0 && known <= size) {
            auto *reversed_type = reinterpret_cast<PyObject *>(&PyReversed_Type);
            nb::object keys = steal(PyObject_CallOneArg(reversed_type, table.ptr()));
            // No code runs that could change the table while it is read: the iterator yields `size` keys.
            auto count = [&] { return static_cast<Py_ssize_t>(added.size()); };
            nb::object key;
            while (count() < size - known && (key = nb::steal(PyIter_Next(keys.ptr()))).is_valid())
                added.push_back(key);
            nb::object before = nb::steal(PyIter_Next(keys.ptr()));
            if (PyErr_Occurred()) raise_pending();
            grown = count() == size - known && (before.is_valid() ? before.is(sequence_item(seen, 3)) : known == 0);
        }
    }
    nb::object newest;
    if (grown) {
        if (added.empty()) return sequence_item(seen, 4);
        names = nb::borrow<nb::list>(sequence_item(seen, 4));
        for (auto key = added.rbegin(); key != added.rend(); ++key) add_if_url_logger(names, *key, prefixes);
        newest = added.front();
    } else {
        nb::object keys = read_whole();
        newest = size ? sequence_item(keys, size - 1) : nb::none();
    }
    nb::object state = nb::make_tuple(table, prefixes, nb::int_(size), newest, names);
    check(PyDict_SetItem(g.dict.ptr(), g.seen_loggers.ptr(), state.ptr()));
    return names;
}

/// Makes the records of an upstream call pass through the redaction, whatever the application does
/// to the process's logging beside it.
///
/// What must hold on its own is `record_filter` on every logger that prints the upstream URL: the
/// root logger (the MCP session logs there), `logger` (the adapter's) and every logger named by
/// `_URL_LOGGERS` or a child of one (a filter sees only the records of its own logger, never a child's),
/// as they exist at each call: a logger made since the last call gets it too, and one whose filters
/// the application cleared gets it back. The loggers are found by their names (see url_logger_names), at
/// a cost that grows with the number of URL loggers, not with the number of other loggers.
///
/// Beside it, a record factory that redacts the records made inside a call by any other logger: it is
/// installed once in the process, over the factory then in place, and never again. An instrumentation
/// that puts its factory back on top before each request would otherwise take turns with it, and the
/// chain every record of the process goes through would grow by two factories a request; an
/// application that replaces or restores the factory later drops it, and the filters still hold.
void guard_upstream_records(const GlobalsRef &g, nb::handle logger) {
    nb::object logging = (*g)[g->logging];
    nb::object logger_type = logging.attr("Logger");
    nb::object table = logger_type.attr("manager").attr("loggerDict");
    nb::object prefixes = steal(PySequence_Tuple((*g)[g->url_loggers].ptr()));
    nb::object names = url_logger_names(*g, table, prefixes);
    nb::list guarded;
    guarded.append(logging.attr("getLogger")());
    if (!logger.is_none()) guarded.append(logger);
    // The list may grow while it is read (another thread's call, while a Python __instancecheck__ runs).
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        nb::object name = sequence_item(names, i);
        nb::object value = table_entry(table, name);
        // The placeholders of loggers not made yet (the parents of "httpcore.http11") log nothing.
        if (value.is_valid() && check(PyObject_IsInstance(value.ptr(), logger_type.ptr()))) guarded.append(value);
    }
    nb::object filter = (*g)[g->record_filter];
    for (nb::handle each : nb::iter(guarded)) each.attr("addFilter")(filter);  // a filter in place is not added twice
    if (!(*g)[g->record_factory].is_none()) return;
    nb::object factory = redacting_record_factory(g, logging.attr("getLogRecordFactory")());
    // Making it ran Python code, in which another thread's first call may have installed one: the
    // look-up and the store below run none, so one factory is installed, whatever the threads do.
    if (!(*g)[g->record_factory].is_none()) return;
    check(PyDict_SetItem(g->dict.ptr(), g->record_factory.ptr(), factory.ptr()));
    logging.attr("setLogRecordFactory")(factory);
}

// ---- the errors of an upstream call ----

/// Rewrites the texts of `exc` and of every exception chained to it (causes, contexts, the errors of a
/// group) with the URL's secrets and its URLs redacted, in place: the failure is the cause of the
/// adapter's own error, and whatever prints that chain (a traceback, the caller's `logger.exception`, a
/// test runner) would print what the client and the upstream wrote into them: the full upstream URL in
/// a status error, the query again in a redirect's location, the credentials an upstream repeats in
/// its JSON-RPC error. Each exception keeps its identity, type, attributes and traceback; only the
/// texts among its arguments change, and the message of a JSON-RPC error's data with them. The walk
/// stops at `outer`, the exception the caller was handling when it made the call (or None): whatever
/// the call raised has it at the end of its contexts, and it and its own chain are the caller's.
void redact_exception_texts(const Globals &g, nb::handle exc, nb::handle redaction, nb::handle outer) {
    nb::object mcp_error = g[g.McpError];
    // A class may make a group's `exceptions` a new exception at each read: the walk rewrites at most as
    // many exceptions as a split can nest (the interpreter's recursion limit), and holds each one it has
    // seen until it ends, so that no address is reused by another that would be taken for it.
    nb::list pending, visited;
    nb::set seen;
    if (!outer.is_none()) seen.add(steal(PyLong_FromVoidPtr(outer.ptr())));
    pending.append(exc);
    for (int steps = Py_GetRecursionLimit(); steps > 0 && is_true(pending);) {
        nb::object current = pending.attr("pop")();
        // A class may make its links or its group's `exceptions` properties that give anything.
        if (!exception_matches(current, PyExc_BaseException)) continue;
        // Identity, not equality: an exception class may define __eq__.
        nb::object id = steal(PyLong_FromVoidPtr(current.ptr()));
        if (contains(seen, id)) continue;
        seen.add(id);
        visited.append(current);
        --steps;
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
        // Taken in the order a traceback prints them: an exception's cause or context before its group's
        // members, the members in order (pushed last first, as the walk pops the newest). Were the bound
        // reached, what it left would be what a traceback prints last, or not at all.
        if (exception_matches(current, PyExc_BaseExceptionGroup)) {
            nb::object members = current.attr("exceptions");
            if (PyTuple_Check(members.ptr()) || PyList_Check(members.ptr()))
                for (Py_ssize_t i = PySequence_Fast_GET_SIZE(members.ptr()); i > 0; --i)
                    pending.append(sequence_item(members, i - 1));
        }
        for (const char *link : {"__context__", "__cause__"})
            if (nb::object linked = current.attr(link); !linked.is_none()) pending.append(linked);
    }
}

}  // namespace

void exec_adapters_mcp__redaction(nb::module_ &m) {
    m.doc() = "Keeps the credentials of an upstream MCP server's URL out of what a call to it logs and reports.";
    m.attr("logging") = import("logging");
    m.attr("re") = import("re");
    m.attr("httpx") = import("httpx");
    from_import(m, "contextvars", {"ContextVar"});
    from_import(m, "urllib.parse", {"unquote", "unquote_plus", "urlsplit", "urlunsplit"});
    from_import(m, "mcp.shared.exceptions", {"McpError"});
    nb::object compile = m.attr("re").attr("compile");  // lint-ignore: regular expressions, not code

    // The loggers that print the upstream URL, with their children: the HTTP client's, its transport's,
    // the MCP SDK's (its client logs as "client" too).
    m.attr("_URL_LOGGERS") = nb::make_tuple("httpx", "httpcore", "mcp", "client");
    // The names of query keys that name a credential, decoded, lowercased and without separators: whole,
    // and as a part of a longer name ("access_token", "X-Goog-Signature", "AWSAccessKeyId").
    m.attr("_CREDENTIAL_NAMES") = steal(PyFrozenSet_New(nb::make_tuple("key", "sig", "pwd", "pass", "auth").ptr()));
    m.attr("_CREDENTIAL_NAME_PARTS") =
        nb::make_tuple("token", "secret", "passw", "apikey", "accesskey", "privatekey", "signature", "session",
                       "credential", "authoriz", "jwt", "passphrase", "appkey", "authkey", "subscriptionkey");
    m.attr("_NAME_SEPARATORS") = compile(R"([\W_]+)");
    // The words of a name that speak of a language model's tokens, whose values are counts and encodings
    // ("max_tokens", "tokenizer"): taken out of the name before the parts above are looked for in it.
    m.attr("_TOKEN_COUNTS") = compile(R"(tokens\Z|tokeniz)");
    // A value that looks generated: sixteen characters or more of those that tokens and their encodings
    // are made of (base64, base64url, hex, a JWT's dots), letters and digits mixed.
    m.attr("_GENERATED_VALUE") = compile(R"((?=[^0-9]*[0-9])(?=[^A-Za-z]*[A-Za-z])[A-Za-z0-9\-_.~+/=]{16,})");
    // A URL is a scheme (a letter, then letters, digits, "+", "-" or "."), "://" and what follows up to a
    // space, quote or angle bracket; group 2 is the URL, group 1 the scheme characters before its first
    // letter, kept as they are. A match starts only where a run of scheme characters starts, and the run
    // is never given back: a scheme may start at any letter of the run and always ends where the run does,
    // so retrying from the later letters or shorter lengths finds nothing new, and would cost time
    // quadratic in the run's length over text the upstream controls.
    m.attr("_URL_PATTERN") = compile(R"((?<![A-Za-z0-9+.\-])([0-9+.\-]*+)([A-Za-z][A-Za-z0-9+.\-]*+://[^\s'"<>]+))");
    // A URL split as RFC 3986 splits it: user information and host, the path, the query and the fragment.
    m.attr("_URL_PARTS") =
        compile(R"([A-Za-z][A-Za-z0-9+.\-]*://([^/?#]*)[^?#]*(?:\?([^#]*))?(?:#(.*))?\Z)", m.attr("re").attr("S"));
    // Inside an upstream call: the redaction of its URL, for the record factory and the filters to apply.
    m.attr("_upstream_call") = m.attr("ContextVar")("_upstream_call", nb::arg("default") = nb::none());
    // The manager's table of loggers as last read, and the names in it of the loggers that print the URL
    // (see url_logger_names): None until the first call.
    m.attr("_seen_loggers") = nb::none();
    // The redacting record factory, once installed (see guard_upstream_records).
    m.attr("_record_factory") = nb::none();

    auto globals = make_state<Globals>(m);
    GlobalsRef g = globals;
    nb::str str_ann("str");
    def(m,
        {.name = "redact_url",
         .doc = "Returns the URL with its user information, query and fragment replaced by '***'.",
         .params = {arg("url").ann(str_ann)},
         .returns = str_ann},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object { return redact_url(*g, a[0]); });
    nb::object redact_match = function(
        {.name = "_redact_match", .qualname = "redact_urls.<locals>._redact_match", .params = {arg("match")}},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
            nb::handle match = a[0];
            nb::object url = redact_url(*g, match.attr("group")(2));
            return steal(PyUnicode_Concat(match.attr("group")(1).ptr(), url.ptr()));
        });
    def(m,
        {.name = "redact_urls",
         .doc = "Returns the text with every URL in it redacted as redact_url does.",
         .params = {arg("text").ann(str_ann)},
         .returns = str_ann},
        captures(g, redact_match), [](Args &a, const GlobalsRef & g, nb::handle redact_match) -> nb::object {
            nb::handle text = a[0];
            // Every URL holds "://": a text without it (most log lines) goes back as it came, after one
            // plain search instead of a pattern tried at every position.
            if (PyUnicode_CheckExact(text.ptr()) && !contains(text, nb::str("://"))) return nb::borrow(text);
            return (*g)[g->url_pattern].attr("sub")(redact_match, text);
        });
    nb::object make_redaction =
        def(m,
            {.name = "upstream_redaction",
             .doc = "Returns what it takes to redact the secrets of the upstream URL in every spelling: the "
                    "pattern of the secrets, that of the credentials' heads before a '...' and that of their "
                    "tails after one in the text read backwards, or () when it has none.",
             .params = {arg("url").ann(str_ann)},
             .returns = nb::str("tuple")},
            captures(g), [](Args &a, const GlobalsRef & g) -> nb::object { return upstream_redaction(*g, a[0]); });
    // Made once per URL: a pattern of many spellings takes milliseconds to compile, the call far less.
    m.attr("upstream_redaction") = import("functools").attr("lru_cache")(nb::arg("maxsize") = 64)(make_redaction);
    def(m,
        {.name = "redact_upstream_text",
         .doc = "Returns the text with the secrets of the upstream URL, in every spelling, and every URL in it "
                "redacted, as the records and the error texts of a call to that URL are redacted.",
         .params = {arg("text").ann(str_ann), arg("url").ann(str_ann)},
         .returns = str_ann},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
            return redact_text(*g, a[0], redaction_of(*g, a[1]));
        });
    def(m,
        {.name = "redact_upstream_exception",
         .doc = "Redacts, in place, the texts of an exception of a call to the upstream URL and of the exceptions "
                "chained to it, up to the one the caller was handling (`outer`, or None).",
         .params = {arg("exc").ann(nb::str("BaseException")), arg("url").ann(str_ann),
                    arg("outer").ann(nb::str("BaseException | None"))},
         .returns = nb::str("None")},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
            redact_exception_texts(*g, a[0], redaction_of(*g, a[1]), a[2]);
            return nb::none();
        });
    def(m,
        {.name = "record_filter",
         .doc = "Log filter: inside an upstream call, redacts the record.",
         .params = {arg("record").ann(nb::str("logging.LogRecord"))},
         .returns = nb::str("bool")},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
            nb::object redaction = (*g)[g->upstream_call].attr("get")();
            if (!redaction.is_none()) redact_upstream_record(*g, a[0], redaction);
            return nb::bool_(true);
        });
    def(m,
        {.name = "enter_upstream_call",
         .doc = "Marks the current context as a call to the upstream URL, whose records are redacted from now "
                "on; returns the token that leave_upstream_call takes.",
         .params = {arg("url").ann(str_ann), arg("logger").ann(nb::str("logging.Logger | None"))},
         .returns = nb::str("contextvars.Token")},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
            guard_upstream_records(g, a[1]);
            return (*g)[g->upstream_call].attr("set")(redaction_of(*g, a[0]));
        });
    def(m,
        {.name = "leave_upstream_call",
         .doc = "Ends what enter_upstream_call began.",
         .params = {arg("token").ann(nb::str("contextvars.Token"))},
         .returns = nb::str("None")},
        captures(g), [](Args &a, const GlobalsRef & g) -> nb::object {
            (*g)[g->upstream_call].attr("reset")(a[0]);
            return nb::none();
        });
}

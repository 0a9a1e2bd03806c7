/*
 * Signs HTTP requests with AWS Signature Version 4 and supplies the SHA-256, MD5, HMAC, hex and
 * Base64 helpers this takes, on top of OpenSSL. sign() rewrites the request's signing headers,
 * builds the canonical request from method, path, query, headers and payload hash, hashes that
 * into a string to sign, and signs it with a key derived from secret, day, region and service.
 * Hashed HMAC pads and derived keys are cached per thread, so these caches need no locks; the
 * digests, fetched once, are shared by the threads.
 */
#include "aws/sigv4.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

#include "aws/url.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace gatewarden::aws {

namespace {

// The digests fetched from OpenSSL's providers once: an implicit fetch at
// every call costs more than hashing a request.
struct Digests {
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
};

// A function-local static is built exactly once even when several threads arrive together, so the
// fetch needs no lock here.
const Digests& digests() {
    static const Digests fetched;
    return fetched;
}

// One context per thread serves every digest of a whole text.
std::string digest(const EVP_MD* md, std::string_view data) {
    struct Context {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Context context;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestInit_ex(context.ctx, md, nullptr);
    EVP_DigestUpdate(context.ctx, data.data(), data.size());
    EVP_DigestFinal_ex(context.ctx, out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
}

// Base64 of raw bytes.
std::string base64(std::string_view raw) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: the 16 bytes of an MD5 need 4 * 6 + 1 = 25. The returned count
    // leaves the NUL out, so the resize below trims the text to 24.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(raw.data()),
                                  static_cast<int>(raw.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// HMAC-SHA256 (RFC 2104) on the fetched digest. The hashes of the pads of
// the last few keys are kept: a signing key serves every request of its day,
// region and service, and starting from them spares two of the four blocks a
// short text costs.
std::string hmac(std::string_view key, std::string_view data) {
    constexpr std::size_t kBlock = 64;
    constexpr std::size_t kKeys = 4;
    struct Pads {
        EVP_MD_CTX* inner = EVP_MD_CTX_new();  // the key's inner pad absorbed
        EVP_MD_CTX* outer = EVP_MD_CTX_new();  // the key's outer pad absorbed
        std::string key;                       // whose pads these are
        bool ready = false;
        ~Pads() {
            EVP_MD_CTX_free(inner);
            EVP_MD_CTX_free(outer);
        }
    };
    struct Context {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        Pads pads[kKeys];
        std::size_t next = 0;  // the entry a new key takes
        ~Context() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Context context;
    const EVP_MD* md = digests().sha256;
    Pads* pads = nullptr;
    for (auto& entry : context.pads) {
        if (entry.ready && entry.key == key) {
            pads = &entry;
        }
    }
    if (pads == nullptr) {
        // Entries are replaced in turn: with four in use, a fifth key overwrites the first,
        // however recently that one was used.
        pads = &context.pads[context.next];
        context.next = (context.next + 1) % kKeys;
        // Cleared before the key changes and set again once both pads are absorbed, so that an
        // exception in between (from an allocation, say) can't leave an entry whose key matches
        // but whose pads belong to another.
        pads->ready = false;
        pads->key.assign(key);
        std::string hashed_key;
        // A key longer than a block is replaced by its 32-byte hash. `key` then views hashed_key,
        // which therefore lives outside this branch, while the entry has already stored the
        // original key, the form later lookups compare with.
        if (key.size() > kBlock) {
            hashed_key = digest(md, key);
            key = hashed_key;
        }
        unsigned char pad[kBlock];
        const auto absorb = [&](unsigned char mask, EVP_MD_CTX* into) {
            // A key shorter than the block is filled up with zeros before the mask is applied: for
            // a 32-byte key, bytes 32 to 63 of the pad are the mask itself.
            for (std::size_t i = 0; i < kBlock; ++i) {
                pad[i] = static_cast<unsigned char>((i < key.size() ? key[i] : 0) ^ mask);
            }
            EVP_DigestInit_ex(into, md, nullptr);
            EVP_DigestUpdate(into, pad, kBlock);
        };
        absorb(0x36, pads->inner);
        absorb(0x5c, pads->outer);
        pads->ready = true;
    }
    unsigned char inner[EVP_MAX_MD_SIZE];
    unsigned char outer[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Work goes on in a copy because finalising ends a context: the stored pads must stay as
    // absorbed for the next text under this key.
    EVP_MD_CTX_copy_ex(context.ctx, pads->inner);
    EVP_DigestUpdate(context.ctx, data.data(), data.size());
    EVP_DigestFinal_ex(context.ctx, inner, &length);
    EVP_MD_CTX_copy_ex(context.ctx, pads->outer);
    EVP_DigestUpdate(context.ctx, inner, length);
    EVP_DigestFinal_ex(context.ctx, outer, &length);
    return std::string(reinterpret_cast<char*>(outer), length);
}

// The blanks of the C locale's isspace, without a call per character.
constexpr bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Header values are signed trimmed, with inner runs of blanks made one blank.
void append_collapsed(std::string& out, std::string_view value) {
    std::size_t at = 0;
    bool first = true;
    while (at < value.size()) {
        while (at < value.size() && is_blank(static_cast<unsigned char>(value[at]))) {
            ++at;
        }
        const std::size_t start = at;
        while (at < value.size() && !is_blank(static_cast<unsigned char>(value[at]))) {
            ++at;
        }
        // The blank goes before each word but the first, so that blanks at the end add nothing: "
        // a   b  " gives "a b", and a value of blanks alone gives nothing.
        if (at > start) {
            if (!first) {
                out += ' ';
            }
            out.append(value, start, at - start);
            first = false;
        }
    }
}

constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names compared as their lower-case forms are.
bool lower_less(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char x = lower(a[i]);
        const char y = lower(b[i]);
        if (x != y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        }
    }
    // When one name is the start of the other, the shorter goes first: "x-amz" before
    // "x-amz-date".
    return a.size() < b.size();
}

void append_lower(std::string& out, std::string_view text) {
    for (const char c : text) {
        out += lower(c);
    }
}

// Removes "." and ".." segments, as the canonical URI of every service but S3 asks.
std::string normalize_path(const std::string& path) {
    if (path.empty()) {
        return "/";
    }
    std::vector<std::string> segments;
    std::size_t start = 1;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string segment = path.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (segment != "." && !segment.empty()) {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& segment : segments) {
        out += "/" + segment;
    }
    // Splitting loses a closing slash, so it is put back: "/a/./b/../c/" leaves the segments a and
    // c and gives "/a/c/". A path with no segments left, such as "/a/..", gives "/".
    if (out.empty() || (path.size() > 1 && path.back() == '/')) {
        out += "/";
    }
    return out;
}

// Sorts the parameters by name and then value and writes each with a "=", so that "b=2&a=1&acl"
// becomes "a=1&acl=&b=2". Names and values are copied as they stand: the query must already be
// percent-encoded the way SigV4 expects.
std::string canonical_query(const std::string& query) {
    if (query.empty()) {
        return {};
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string pair = query.substr(start, end - start);
        const auto eq = pair.find('=');
        pairs.emplace_back(pair.substr(0, eq),
                           eq == std::string::npos ? std::string() : pair.substr(eq + 1));
        start = end + 1;
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) {
            out += '&';
        }
        out += key + "=" + value;
    }
    return out;
}

}  // namespace

std::string to_hex(std::string_view bytes) {
    static const char* const hex = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    char* at = out.data();
    for (unsigned char c : bytes) {
        *at++ = hex[c >> 4];
        *at++ = hex[c & 0xF];
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    return to_hex(digest(digests().sha256, data));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    return hmac(key, data);
}

std::string md5_base64(std::string_view data) {
    return base64(digest(digests().md5, data));
}

struct Sha256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    reset();
}

// Has to stand after Context is defined: unique_ptr can't delete an incomplete type.
Sha256::~Sha256() = default;

void Sha256::reset() {
    EVP_DigestInit_ex(context_->ctx, digests().sha256, nullptr);
}

void Sha256::update(std::string_view piece) {
    EVP_DigestUpdate(context_->ctx, piece.data(), piece.size());
}

std::string Sha256::hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->ctx, out, &length);
    // Finalising ends the context; a later update() needs it set up again.
    reset();
    return to_hex(std::string_view(reinterpret_cast<char*>(out), length));
}

// Feeds each piece to both digests and the size in one pass, so the file is read once and not held
// whole here. The hex SHA-256 has the form that SigningOptions::payload_hash takes.
FileDigest digest_file(const std::string& path) {
    Sha256 sha256;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md5.get(), digests().md5, nullptr);
    FileDigest file;
    files::read_pieces(path, [&](std::string_view piece) {
        file.size += piece.size();
        sha256.update(piece);
        EVP_DigestUpdate(md5.get(), piece.data(), piece.size());
    });
    file.sha256 = sha256.hex();
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md5.get(), raw, &length);
    file.md5 = base64(std::string_view(reinterpret_cast<char*>(raw), length));
    return file;
}

std::string amz_date(clock::TimePoint when) {
    const std::time_t t = clock::Clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // "%Y%m%dT%H%M%SZ", without a format to read.
    std::string out(16, '0');
    const auto put = [&](std::size_t at, int value, int digits) {
        // Fills the field from its last digit back, so that small values get their leading zeros:
        // put(4, 8, 2) writes '8' at 5, then '0' at 4.
        for (int i = digits - 1; i >= 0; --i, value /= 10) {
            out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        }
    };
    put(0, tm.tm_year + 1900, 4);
    put(4, tm.tm_mon + 1, 2);
    put(6, tm.tm_mday, 2);
    out[8] = 'T';
    put(9, tm.tm_hour, 2);
    put(11, tm.tm_min, 2);
    put(13, tm.tm_sec, 2);
    out[15] = 'Z';
    return out;
}

std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service) {
    // A key serves every request of its day, region and service: derived once.
    struct Derived {
        std::string secret, date, region, service, key;
    };
    thread_local std::vector<Derived> derived;
    for (const auto& d : derived) {
        // The secret is part of the match, so that different credentials used on one thread don't
        // get each other's keys.
        if (d.secret == secret && d.date == date && d.region == region && d.service == service) {
            return d.key;
        }
    }
    // A chain in which each result is the key of the next HMAC. SigV4 fixes the order of date,
    // region, service and terminator; another order gives a signature the service rejects. The
    // intermediate keys are raw bytes, not hex.
    std::string key = hmac_sha256("AWS4" + std::string(secret), date);
    key = hmac_sha256(key, region);
    key = hmac_sha256(key, service);
    key = hmac_sha256(key, "aws4_request");
    // First in, first out: a ninth scope drops the one derived earliest. Without the bound, each
    // new day would add an entry for the life of the thread.
    if (derived.size() >= 8) {
        derived.erase(derived.begin());
    }
    derived.push_back(
        {std::string(secret), std::string(date), std::string(region), std::string(service), key});
    return key;
}

// A "%" is encoded too, so an already encoded path is encoded a second time, "/a%20b" to
// "/a%2520b"; sign() relies on this for services other than S3.
std::string uri_encode_path(std::string_view path) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (http::is_unreserved(c) || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Call it once the request is complete: changing a signed header, the path, the query or the body
// afterwards makes the signature invalid.
Signature sign(http::Request& request, const Credentials& credentials,
               const SigningOptions& options, clock::TimePoint when) {
    const Url url = parse_url(request.url);
    const std::string stamp = amz_date(when);
    // The day part, "20150830" of "20150830T123600Z". Scope and X-Amz-Date come from the same
    // stamp, so they can't fall on different days around midnight.
    const std::string date = stamp.substr(0, 8);
    const std::string payload_hash =
        options.payload_hash.empty() ? sha256_hex(request.body) : options.payload_hash;

    // Earlier signing headers are replaced, so that a retried request is signed anew.
    std::erase_if(request.headers, [](const auto& header) {
        const std::string_view name = header.first;
        return ascii_iequals(name, "authorization") || ascii_iequals(name, "x-amz-date") ||
               ascii_iequals(name, "x-amz-security-token") ||
               ascii_iequals(name, "x-amz-content-sha256");
    });
    const bool has_host = std::any_of(request.headers.begin(), request.headers.end(),
                                      [](const auto& h) { return ascii_iequals(h.first, "host"); });
    if (!has_host) {
        request.headers.emplace_back("Host", url.authority());
    }
    request.headers.emplace_back("X-Amz-Date", stamp);
    if (!credentials.token.empty()) {
        request.headers.emplace_back("X-Amz-Security-Token", credentials.token);
    }
    if (options.s3) {
        request.headers.emplace_back("x-amz-content-sha256", payload_hash);
    }

    // Lower-case names in order, each with its values in the order sent.
    std::vector<const std::pair<std::string, std::string>*> signed_values;
    // Holds pointers into request.headers, so nothing may be added to or removed from it until the
    // canonical headers are built; Authorization is appended only after that.
    signed_values.reserve(request.headers.size());
    for (const auto& header : request.headers) {
        const std::string_view name = header.first;
        // Left unsigned, so that a change to them between here and the service doesn't break the
        // signature.
        if (ascii_iequals(name, "user-agent") || ascii_iequals(name, "expect") ||
            ascii_iequals(name, "transfer-encoding") || ascii_iequals(name, "x-amzn-trace-id")) {
            continue;
        }
        signed_values.push_back(&header);
    }
    // Stable, so that headers of the same name keep the order in which they are sent, as joining
    // their values below needs.
    std::stable_sort(signed_values.begin(), signed_values.end(),
                     [](const auto* a, const auto* b) { return lower_less(a->first, b->first); });
    Signature sig;
    std::string canonical_headers;
    canonical_headers.reserve(512);
    for (std::size_t i = 0; i < signed_values.size(); ++i) {
        const std::string& name = signed_values[i]->first;
        // Sorting has put equal names side by side. "X-A: 1" and "x-a: 2" first give the line
        // "x-a:1", whose newline turns into a comma, and then "x-a:1,2"; the name enters
        // signed_headers once.
        if (i > 0 && ascii_iequals(name, signed_values[i - 1]->first)) {
            canonical_headers.back() = ',';  // the line's "\n": the value joins it
        } else {
            if (!sig.signed_headers.empty()) {
                sig.signed_headers += ';';
            }
            append_lower(sig.signed_headers, name);
            append_lower(canonical_headers, name);
            canonical_headers += ':';
        }
        append_collapsed(canonical_headers, signed_values[i]->second);
        canonical_headers += '\n';
    }

    const std::string path = url.path.empty() ? "/" : url.path;
    const std::string canonical_uri = options.s3 ? path : uri_encode_path(normalize_path(path));
    const std::string query = canonical_query(url.query);
    sig.canonical_request.reserve(request.method.size() + canonical_uri.size() + query.size() +
                                  canonical_headers.size() + sig.signed_headers.size() +
                                  payload_hash.size() + 5);
    // canonical_headers already ends in a newline, so the one added after it makes the empty line
    // SigV4 wants before the list of names.
    sig.canonical_request.append(request.method)
        .append(1, '\n')
        .append(canonical_uri)
        .append(1, '\n')
        .append(query)
        .append(1, '\n')
        .append(canonical_headers)
        .append(1, '\n')
        .append(sig.signed_headers)
        .append(1, '\n')
        .append(payload_hash);
    std::string scope;
    scope.reserve(date.size() + options.region.size() + options.service.size() + 15);
    scope.append(date).append(1, '/').append(options.region).append(1, '/');
    scope.append(options.service).append("/aws4_request");
    sig.string_to_sign.reserve(17 + stamp.size() + scope.size() + 66);
    sig.string_to_sign.append("AWS4-HMAC-SHA256\n").append(stamp).append(1, '\n');
    sig.string_to_sign.append(scope).append(1, '\n').append(sha256_hex(sig.canonical_request));
    sig.signature = to_hex(
        hmac_sha256(signing_key(credentials.secret_key, date, options.region, options.service),
                    sig.string_to_sign));
    sig.authorization.reserve(60 + credentials.access_key.size() + scope.size() +
                              sig.signed_headers.size() + sig.signature.size());
    sig.authorization.append("AWS4-HMAC-SHA256 Credential=").append(credentials.access_key);
    sig.authorization.append(1, '/').append(scope).append(", SignedHeaders=");
    sig.authorization.append(sig.signed_headers).append(", Signature=").append(sig.signature);
    request.headers.emplace_back("Authorization", sig.authorization);
    return sig;
}

}  // namespace gatewarden::aws

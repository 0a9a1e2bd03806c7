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
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(raw.data()),
                                  static_cast<int>(raw.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// HMAC-SHA256 (RFC 2104) on the fetched digest and one reused context.
std::string hmac(std::string_view key, std::string_view data) {
    constexpr std::size_t kBlock = 64;
    struct Context {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Context context;
    const EVP_MD* md = digests().sha256;
    std::string hashed_key;
    if (key.size() > kBlock) {
        hashed_key = digest(md, key);
        key = hashed_key;
    }
    unsigned char pad[kBlock];
    unsigned char inner[EVP_MAX_MD_SIZE];
    unsigned char outer[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const auto run = [&](unsigned char mask, const void* text, std::size_t size,
                         unsigned char* out) {
        for (std::size_t i = 0; i < kBlock; ++i) {
            pad[i] = static_cast<unsigned char>((i < key.size() ? key[i] : 0) ^ mask);
        }
        EVP_DigestInit_ex(context.ctx, md, nullptr);
        EVP_DigestUpdate(context.ctx, pad, kBlock);
        EVP_DigestUpdate(context.ctx, text, size);
        EVP_DigestFinal_ex(context.ctx, out, &length);
    };
    run(0x36, data.data(), data.size(), inner);
    run(0x5c, inner, length, outer);
    return std::string(reinterpret_cast<char*>(outer), length);
}

// The blanks of the C locale's isspace, without a call per character.
constexpr bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Header values are signed trimmed, with inner runs of blanks made one blank.
std::string collapse_blanks(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    std::size_t at = 0;
    while (at < value.size()) {
        while (at < value.size() && is_blank(static_cast<unsigned char>(value[at]))) {
            ++at;
        }
        const std::size_t start = at;
        while (at < value.size() && !is_blank(static_cast<unsigned char>(value[at]))) {
            ++at;
        }
        if (at > start) {
            if (!out.empty()) {
                out += ' ';
            }
            out.append(value, start, at - start);
        }
    }
    return out;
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
    if (out.empty() || (path.size() > 1 && path.back() == '/')) {
        out += "/";
    }
    return out;
}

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
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 0xF];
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
    reset();
    return to_hex(std::string_view(reinterpret_cast<char*>(out), length));
}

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
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
    return buffer;
}

std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service) {
    // A key serves every request of its day, region and service: derived once.
    struct Derived {
        std::string secret, date, region, service, key;
    };
    thread_local std::vector<Derived> derived;
    for (const auto& d : derived) {
        if (d.secret == secret && d.date == date && d.region == region && d.service == service) {
            return d.key;
        }
    }
    std::string key = hmac_sha256("AWS4" + std::string(secret), date);
    key = hmac_sha256(key, region);
    key = hmac_sha256(key, service);
    key = hmac_sha256(key, "aws4_request");
    if (derived.size() >= 8) {
        derived.erase(derived.begin());
    }
    derived.push_back(
        {std::string(secret), std::string(date), std::string(region), std::string(service), key});
    return key;
}

std::string uri_encode_path(std::string_view path) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

Signature sign(http::Request& request, const Credentials& credentials,
               const SigningOptions& options, clock::TimePoint when) {
    const Url url = parse_url(request.url);
    const std::string stamp = amz_date(when);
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
    std::vector<std::pair<std::string, std::string>> signed_values;
    signed_values.reserve(request.headers.size());
    for (const auto& [name, value] : request.headers) {
        std::string key = ascii_lower(name);
        if (key == "user-agent" || key == "expect" || key == "transfer-encoding" ||
            key == "x-amzn-trace-id") {
            continue;
        }
        signed_values.emplace_back(std::move(key), collapse_blanks(value));
    }
    std::stable_sort(signed_values.begin(), signed_values.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Signature sig;
    std::string canonical_headers;
    for (std::size_t i = 0; i < signed_values.size(); ++i) {
        const std::string& name = signed_values[i].first;
        if (i > 0 && name == signed_values[i - 1].first) {
            canonical_headers.pop_back();  // the line's "\n": the value joins it
            canonical_headers += ',';
        } else {
            if (!sig.signed_headers.empty()) {
                sig.signed_headers += ';';
            }
            sig.signed_headers += name;
            canonical_headers += name;
            canonical_headers += ':';
        }
        canonical_headers += signed_values[i].second;
        canonical_headers += '\n';
    }

    const std::string path = url.path.empty() ? "/" : url.path;
    const std::string canonical_uri = options.s3 ? path : uri_encode_path(normalize_path(path));
    const std::string query = canonical_query(url.query);
    sig.canonical_request.reserve(request.method.size() + canonical_uri.size() + query.size() +
                                  canonical_headers.size() + sig.signed_headers.size() +
                                  payload_hash.size() + 5);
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
    const std::string scope = date + "/" + options.region + "/" + options.service + "/aws4_request";
    sig.string_to_sign =
        "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + sha256_hex(sig.canonical_request);
    sig.signature = to_hex(
        hmac_sha256(signing_key(credentials.secret_key, date, options.region, options.service),
                    sig.string_to_sign));
    sig.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key + "/" + scope +
                        ", SignedHeaders=" + sig.signed_headers + ", Signature=" + sig.signature;
    request.headers.emplace_back("Authorization", sig.authorization);
    return sig;
}

}  // namespace gatewarden::aws

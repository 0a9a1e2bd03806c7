// The folder's record of the changes S3 has not confirmed
// ("s3_unconfirmed.json"): a journal of one line a change, appended while a
// mirror runs, read back by the next download or upload, and the writes left
// to the page cache settled after a crash.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "aws/sigv4.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json_parse.hpp"
#include "base/logging.hpp"
#include "base/value.hpp"
#include "lib/s3/internal.hpp"

namespace gatewarden::lib::s3 {

using namespace detail;

namespace {

std::string unconfirmedPath(const stdfs::path& folder) {
    return (folder / kUnconfirmed).string();
}

std::optional<std::string> decodedPath(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::nullopt;
        }
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

Unconfirmed parseJsonRecord(const std::string& path, const std::string& text) {
    Unconfirmed record;
    Json document;
    try {
        document = parse_json(text);
    } catch (const Json::parse_error& error) {
        throw ValueError(path + " is not valid JSON: " + error.what());
    }
    if (!document.is_object()) {
        throw ValueError(path + " is no record of changes S3 has not confirmed: it holds " +
                         py_type_name(document));
    }
    for (const auto& [field, target] :
         {std::pair{"written", &record.written}, std::pair{"removed", &record.removed}}) {
        const auto list = get(document, field);
        if (!list) {
            continue;
        }
        if (!list->is_array()) {
            throw ValueError(path + ": \"" + field + "\" is not a list");
        }
        for (const auto& item : *list) {
            if (!item.is_string()) {
                throw ValueError(path + ": \"" + field + "\" holds a name that is no text");
            }
            target->insert(item.get<std::string>());
        }
    }
    return record;
}

// Whether `line` can be the start of a line of the record: a verb, or a
// part of one, and what follows it.
bool beginsARecordLine(std::string_view line) {
    for (const std::string_view verb :
         {kWrittenVerb, kUnsyncedVerb, kRemovedVerb, kConfirmedVerb}) {
        if (verb.starts_with(line) || line.starts_with(std::string(verb) + " ")) {
            return true;
        }
    }
    return false;
}

// A last line without its end is a change cut off while it went on record:
// written while S3 was being asked, it was not on record yet, as for a run
// stopped a moment earlier. Any other line that cannot be read (a text of
// another layout, such as null) stops the reader: nothing would tell which
// local files S3 lacks.
Unconfirmed parseJournal(const std::string& path, const std::string& text) {
    Unconfirmed record;
    std::size_t start = 0;
    for (std::size_t number = 1;; ++number) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            if (!beginsARecordLine(std::string_view(text).substr(start))) {
                throw ValueError(path + ": line " + std::to_string(number) +
                                 " is no record of a change S3 has not confirmed");
            }
            return record;
        }
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        std::size_t space = line.find(' ');
        const std::string_view verb = line.substr(0, space);
        std::string sha256;
        if (verb == kUnsyncedVerb && space != std::string_view::npos) {
            const std::size_t next = line.find(' ', space + 1);
            sha256 = line.substr(space + 1, next - space - 1);
            space = sha256.size() == 64 &&
                            sha256.find_first_not_of("0123456789abcdef") == std::string::npos
                        ? next
                        : std::string_view::npos;
        }
        const auto inside =
            space == std::string_view::npos ? std::nullopt : decodedPath(line.substr(space + 1));
        if (!inside || (verb != kWrittenVerb && verb != kUnsyncedVerb && verb != kRemovedVerb &&
                        verb != kConfirmedVerb)) {
            throw ValueError(path + ": line " + std::to_string(number) +
                             " is no record of a change S3 has not confirmed");
        }
        record.forget(*inside);
        if (verb == kWrittenVerb) {
            record.written.insert(*inside);
        } else if (verb == kUnsyncedVerb) {
            record.written.insert(*inside);
            record.unsynced[*inside] = sha256;
        } else if (verb == kRemovedVerb) {
            record.removed.insert(*inside);
        }
    }
}

}  // namespace

namespace detail {

std::string recordLine(std::string_view verb, const std::string& inside,
                       const std::string& sha256) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line(verb);
    line += ' ';
    if (!sha256.empty()) {
        line += sha256;
        line += ' ';
    }
    for (const char c : inside) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '%') {
            line += '%';
            line += kHex[byte >> 4];
            line += kHex[byte & 0xf];
        } else {
            line += c;
        }
    }
    line += '\n';
    return line;
}

// A record that cannot be read stops the download before the folder
// changes: without it, nothing tells which local files S3 lacks.
Unconfirmed readUnconfirmed(const stdfs::path& folder) {
    const std::string path = unconfirmedPath(folder);
    if (!files::exists(path)) {
        return {};
    }
    const std::string text = files::read_file(path);
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text[first] == '{') {
        return parseJsonRecord(path, text);
    }
    return parseJournal(path, text);
}

void closeJournal(Mirror& mirror) {
    if (mirror.journal >= 0) {
        ::close(mirror.journal);
        mirror.journal = -1;
    }
}

// Replaces the record with `record` alone, forced to disk (no record at all
// when it is empty). A mirror's open journal would then write to the
// replaced file: it is closed, and reopened by the next change.
void writeUnconfirmed(const stdfs::path& folder, const Unconfirmed& record) {
    if (Mirror* mirror = mirrorOf(folder)) {
        closeJournal(*mirror);
    }
    const std::string path = unconfirmedPath(folder);
    if (record.empty()) {
        files::remove_file(path);
        return;
    }
    std::string text;
    for (const auto& inside : record.written) {
        const auto unsynced = record.unsynced.find(inside);
        text += unsynced == record.unsynced.end()
                    ? recordLine(kWrittenVerb, inside)
                    : recordLine(kUnsyncedVerb, inside, unsynced->second);
    }
    for (const auto& inside : record.removed) {
        text += recordLine(kRemovedVerb, inside);
    }
    files::write_atomic(path, text);
}

// While S3 is being asked, the record only needs to outlive the process: one
// line appended to the page cache, no temporary file and nothing forced to
// disk. If a crash loses it, the change it names had not been confirmed to
// the caller either, and the next download takes S3's copy as for a run
// stopped before the change; a line cut short is read so. A change S3
// refused is forced to disk with the whole record (see mirrorStep).
void appendToJournal(const stdfs::path& folder, Mirror& mirror, const std::string& line) {
    const std::string path = unconfirmedPath(folder);
    if (mirror.journal < 0) {
        mirror.journal = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (mirror.journal < 0) {
            throw OSError("cannot open " + path + ": " + std::strerror(errno));
        }
        mirror.journal_written = 0;
    }
    mirror.journal_written += line.size();
    std::string_view left = line;
    while (!left.empty()) {
        const ssize_t n = ::write(mirror.journal, left.data(), left.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int err = errno;
            closeJournal(mirror);
            throw OSError("cannot write " + path + ": " + std::strerror(err));
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Past this many bytes, a record that names nothing any more is emptied.
constexpr std::size_t kJournalCompaction = 256 << 10;

// S3 answered for `inside`: off the record, by a line. The record stays open
// for the next change: a backup costs two lines, not an open, a close and a
// removal of the file each time. Once it names nothing and has grown long,
// it is emptied in place (an empty record is no record; a truncation costs
// the file system several times a line).
void confirmInJournal(const stdfs::path& folder, Mirror& mirror, const std::string& inside) {
    if (mirror.unconfirmed.empty() && mirror.journal >= 0 &&
        mirror.journal_written >= kJournalCompaction) {
        if (::ftruncate(mirror.journal, 0) == 0) {
            mirror.journal_written = 0;
            return;
        }
        closeJournal(mirror);
        files::remove_file(unconfirmedPath(folder));
        return;
    }
    if (mirror.unconfirmed.empty() && mirror.journal < 0) {
        files::remove_file(unconfirmedPath(folder));
        return;
    }
    appendToJournal(folder, mirror, recordLine(kConfirmedVerb, inside));
}

// A write whose content was left to the page cache stays on record only
// whole: a crash may have cut the file short, and then it is as if the write
// never happened (S3 holds its copy if it confirmed one). The whole ones are
// forced to disk, as the record will name them without their bytes. Returns
// the paths of the files cut short, which are never stored in S3.
std::set<std::string> settleUnsynced(const stdfs::path& root, Unconfirmed& record) {
    std::set<std::string> cut;
    for (const auto& [inside, sha256] : record.unsynced) {
        const std::string path = (root / inside).string();
        bool whole = false;
        try {
            whole = files::identity_of(path) && aws::digest_file(path).sha256 == sha256;
        } catch (const std::exception&) {
            whole = false;
        }
        if (whole) {
            files::sync_file(path);
            continue;
        }
        record.written.erase(inside);
        cut.insert(inside);
        logger(kModule).warning("S3 never confirmed " + path +
                                " and a crash cut it short: the copy in S3, if any, is kept");
    }
    record.unsynced.clear();
    return cut;
}

}  // namespace detail

}  // namespace gatewarden::lib::s3

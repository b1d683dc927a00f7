/*
 * Turns the text of /proc/PID/maps into a list of mappings. OVLinuxReadMaps fetches the text
 * through OVLinuxReadProcFile and hands it to OVLinuxParseMaps, which gives each line to
 * parseLine. The helpers used there share one string_view as a cursor and take their token off its
 * front, so they must be called in the field order of the line.
 */
#include "platform/linux/OVLinuxProcessMaps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace {

// Stops at the first character that is not a hex digit: "7f00-8000" gives 0x7f00 and leaves
// "-8000". Without digits, or with a value over 64 bits, it fails and s stays as it was.
bool parseHex(std::string_view& s, uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    if (ec != std::errc() || p == s.data()) return false;
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    return true;
}

bool parseDec(std::string_view& s, uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    if (ec != std::errc() || p == s.data()) return false;
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    return true;
}

bool expect(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

void skipSpaces(std::string_view& s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
}

std::string_view nextField(std::string_view& s) {
    skipSpaces(s);
    size_t n = s.find(' ');
    std::string_view f = s.substr(0, n);
    s.remove_prefix(n == std::string_view::npos ? s.size() : n);
    return f;
}

std::optional<OVLinuxMapping> parseLine(std::string_view line) {
    OVLinuxMapping m;
    if (!parseHex(line, m.start) || !expect(line, '-') || !parseHex(line, m.end) || m.end <= m.start) return {};
    std::string_view perms = nextField(line);
    if (perms.size() < 4) return {};
    // In "r-xp" the execute flag is the third character.
    m.executable = perms[2] == 'x';
    skipSpaces(line);
    if (!parseHex(line, m.offset)) return {};
    std::string_view device = nextField(line);
    if (device.empty()) return {};
    m.device = std::string(device);
    skipSpaces(line);
    if (!parseDec(line, m.inode)) return {};
    skipSpaces(line);
    // The path is the whole rest of the line, not one field, because file names may contain
    // spaces.
    std::string_view path = line;
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
        path.remove_suffix(kDeleted.size());
        m.deleted = true;
    }
    m.path = std::string(path);
    return m;
}

}  // namespace

std::vector<OVLinuxMapping> OVLinuxParseMaps(std::string_view text) {
    std::vector<OVLinuxMapping> mappings;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline takes all that is left, so the loop still ends.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (auto m = parseLine(line)) mappings.push_back(std::move(*m));
    }
    return mappings;
}

std::optional<std::string> OVLinuxReadProcFile(const std::string& path, size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // Checked before appending, so text over the limit gives no result instead of one cut off
        // in the middle of a line.
        if (data.size() + static_cast<size_t>(n) > limit) {
            close(fd);
            return std::nullopt;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return data;
}

std::optional<std::vector<OVLinuxMapping>> OVLinuxReadMaps(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::optional<std::string> text = OVLinuxReadProcFile("/proc/" + std::to_string(pid) + "/maps");
    if (!text) return std::nullopt;
    return OVLinuxParseMaps(*text);
}

/*
 * Installs an executable script made from a fixture, then writes its data files next to it. The
 * script text is changed in memory first, so that the directory it reads from is a fixed, quoted
 * path. A failure found on the way returns false at once and leaves in place what was already
 * written.
 */
#include "support/stand_in.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string shell_quoted(const std::string& text) {
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and
    // reopens it: it's becomes 'it'\''s'.
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

bool install_stand_in(const std::string& dir, const std::string& fixture,
                      const std::map<std::string, std::string>& files, const std::string& name) {
    std::ifstream in(fs::path(VELMOTH_TEST_FIXTURES) / fixture, std::ios::binary);
    std::string script(std::istreambuf_iterator<char>(in), {});
    if (!in && !in.eof()) return false;
    const std::string here = "here=$(dirname \"$0\")";
    const size_t at = script.find(here);
    if (at != std::string::npos) script.replace(at, here.size(), "here=" + shell_quoted(dir));

    std::error_code ec;
    const fs::path to = fs::path(dir) / name;
    fs::remove(to, ec);  // never written through a link
    {
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << script;
        if (!out) return false;
    }
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec, ec);
    if (ec) return false;
    std::map<std::string, std::string> all = files;
    // emplace keeps an existing entry, so a "real" given by the caller wins over VELMOTH_EXE.
    all.emplace("real", VELMOTH_EXE);
    for (const auto& [name, text] : all) {
        std::ofstream out(fs::path(dir) / name, std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    return true;
}

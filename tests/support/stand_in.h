// Stand-ins (for velmoth, for ssh): the shell scripts of the tests' fixtures
// directory.
#ifndef VELMOTH_TESTS_STAND_IN_H
#define VELMOTH_TESTS_STAND_IN_H

#include <map>
#include <string>

// Puts the stand-in FIXTURE into DIR as NAME, and beside it the files
// it reads (name => content) and "real", which names the velmoth under
// test. A copy, not a link (the ssh hosts' own users run it, and may not
// see into the source tree), in which the fixture's `here`, the directory
// of those files, is DIR itself: a stand-in that velmoth-parallel copies
// elsewhere (--copy) still finds them. Files of an earlier stand-in in DIR
// that are not named again are left; returns false where anything failed.
bool install_stand_in(const std::string& dir, const std::string& fixture,
                      const std::map<std::string, std::string>& files = {}, const std::string& name = "velmoth");

#endif

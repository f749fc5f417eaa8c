// Which names can be items. put checks every name it is given here, and a restore every name in
// an archive, so that nothing can bring into the store a name that put would refuse.
#pragma once

#include <string>
#include <string_view>

namespace quenvara {

// Why the name typed as name, stored as fileName (name with every "/" removed), can never be an
// item; empty when it can. Such names would write the store directory itself, its parent, a
// different file (a NUL ends the path at the system call), or send control sequences to the
// terminals of those who list the store.
std::string refusedNameReason(std::string_view name, std::string_view fileName);

}  // namespace quenvara

/*
 * Keeps one Workspace in a function-local static, with empty paths until SetWorkspace replaces it
 * whole.
 */
#include "workspace.h"

#include <utility>

namespace bench {
namespace {

Workspace& Current() {
    static Workspace workspace;
    return workspace;
}

}  // namespace

const Workspace& GetWorkspace() {
    return Current();
}

void SetWorkspace(Workspace workspace) {
    Current() = std::move(workspace);
}

}  // namespace bench

// The Tessary tool server's state, shared read-only by every Tessary tool call;
// what changes lives behind the locks of the shared records it holds.
#pragma once

namespace nv::tessary {

struct TessaryTools {};

}  // namespace nv::tessary

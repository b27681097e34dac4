#pragma once
// For the platform code that receives a show request from a later start.

namespace dovrelinth::platform {

// Runs the handler set with SetShowRequestHandler, if any, in a task of its own.
void DispatchShowRequest();

}  // namespace dovrelinth::platform

// A name for the calling thread, as tools that list a process's threads show it (top, ps,
// /proc/<pid>/task/*/comm, debuggers). The kernel keeps 15 bytes of it.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace molvex::async {

inline void name_this_thread(std::string_view name) {
  std::string kept(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace molvex::async

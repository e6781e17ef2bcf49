// rtnetlink attribute walk shared by the Linux route and adapter backends. libmnl's own
// loop macro does not compile as C++ (it converts from void*), so this is the same walk.
#pragma once

#include <libmnl/libmnl.h>

#include <cstddef>

namespace velora {

// Calls fn(const nlattr*) for each attribute after the fixed header of `header_size` bytes.
template <class Fn>
void ForEachAttr(const nlmsghdr* nlh, size_t header_size, Fn&& fn) {
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, header_size));
       mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
    fn(attr);
  }
}

}  // namespace velora

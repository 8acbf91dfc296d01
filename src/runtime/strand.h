#pragma once

#include <typeinfo>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

namespace vn::runtime {

using Strand = asio::strand<asio::any_io_executor>;

// The strand an executor is, or null when it is any other kind of executor. The type is compared
// first: any_io_executor's own target<T>() casts to T without looking at what it holds, so it
// answers non-null for every executor.
inline const Strand* strand_of(const asio::any_io_executor& executor) noexcept {
  if (!executor || executor.target_type() != typeid(Strand)) return nullptr;
  return executor.target<Strand>();
}

}  // namespace vn::runtime

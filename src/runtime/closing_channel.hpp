#pragma once
// The two ends of a Channel as shared handles that close it when they go: the channel closes
// when the last copy of the sending handle is dropped (its receiver drains what is queued,
// then sees the channel closed), and when the receiving handle is dropped (later sends fail).
// Both handles point at the one channel, so code that takes a shared Channel handle takes
// either end unchanged.
#include <cstddef>
#include <memory>

#include "runtime/channel.hpp"

namespace velta::runtime {

template <class T>
struct ChannelEnds {
  std::shared_ptr<Channel<T>> sender;
  std::shared_ptr<Channel<T>> receiver;
};

template <class T>
ChannelEnds<T> closing_channel(std::size_t capacity) {
  auto channel = std::make_shared<Channel<T>>(capacity);
  // Each end shares ownership of the channel through its own deleter, which closes it.
  auto close_on_last = [channel](Channel<T>* c) { c->close(); };
  return ChannelEnds<T>{std::shared_ptr<Channel<T>>(channel.get(), close_on_last),
                        std::shared_ptr<Channel<T>>(channel.get(), close_on_last)};
}

}  // namespace velta::runtime

// A typed publish/subscribe bus. Any struct is an event type; subscribers of
// that type receive every event emitted after they subscribed, on the
// emitter's thread, in subscription order. Handlers must not block; anything
// that waits belongs on a task of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

namespace libp2p {

class EventBus {
  struct State;

 public:
  // Unsubscribes when destroyed. May outlive the bus.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept {
      Reset();
      state_ = std::move(other.state_);
      type_ = other.type_;
      id_ = other.id_;
      return *this;
    }
    ~Subscription() { Reset(); }

    void Reset() {
      if (auto state = state_.lock()) state->Remove(type_, id_);
      state_.reset();
    }
    explicit operator bool() const { return !state_.expired(); }

   private:
    friend class EventBus;
    Subscription(std::weak_ptr<EventBus::State> state, std::type_index type, uint64_t id)
        : state_(std::move(state)), type_(type), id_(id) {}

    std::weak_ptr<EventBus::State> state_;
    std::type_index type_ = typeid(void);
    uint64_t id_ = 0;
  };

  EventBus() : state_(std::make_shared<State>()) {}
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  template <typename Event>
  [[nodiscard]] Subscription Subscribe(std::function<void(const Event&)> handler) {
    auto erased = std::make_shared<Handler>(
        [h = std::move(handler)](const void* event) { h(*static_cast<const Event*>(event)); });
    uint64_t id = state_->Add(typeid(Event), std::move(erased));
    return Subscription(state_, typeid(Event), id);
  }

  template <typename Event>
  void Emit(const Event& event) const {
    for (const auto& handler : state_->Handlers(typeid(Event))) (*handler)(&event);
  }

  template <typename Event>
  size_t SubscriberCount() const {
    return state_->Handlers(typeid(Event)).size();
  }

 private:
  using Handler = std::function<void(const void*)>;

  struct State {
    uint64_t Add(std::type_index type, std::shared_ptr<Handler> handler) {
      std::lock_guard lock(mu);
      uint64_t id = ++next_id;
      handlers[type].emplace_back(id, std::move(handler));
      return id;
    }
    void Remove(std::type_index type, uint64_t id) {
      std::lock_guard lock(mu);
      auto it = handlers.find(type);
      if (it == handlers.end()) return;
      std::erase_if(it->second, [id](const auto& entry) { return entry.first == id; });
    }
    // A snapshot, so that handlers may subscribe and unsubscribe freely.
    std::vector<std::shared_ptr<Handler>> Handlers(std::type_index type) const {
      std::lock_guard lock(mu);
      std::vector<std::shared_ptr<Handler>> out;
      auto it = handlers.find(type);
      if (it == handlers.end()) return out;
      for (const auto& entry : it->second) out.push_back(entry.second);
      return out;
    }

    mutable std::mutex mu;
    uint64_t next_id = 0;
    std::map<std::type_index, std::vector<std::pair<uint64_t, std::shared_ptr<Handler>>>> handlers;
  };

  std::shared_ptr<State> state_;
};

}  // namespace libp2p

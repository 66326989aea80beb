// Frontiers of the generic growth loop: a stack (depth-first growth) and a max-heap on a key,
// `gain` unless the element type names another (best-first growth under a leaf budget). The
// heap's sift order is fixed because the expansion order under a leaf budget, and so the tree,
// depends on it.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace qvx::frontiers {

// Total order on doubles: -0.0 == +0.0; NaNs with the sign bit clear above +inf,
// NaNs with the sign bit set below -inf, NaNs of one sign equal to each other.
inline bool totalOrderLess(double a, double b) {
  auto band = [](double x) { return std::isnan(x) ? (std::signbit(x) ? 0 : 2) : 1; };
  const int ba = band(a), bb = band(b);
  if (ba != bb) return ba < bb;
  return ba == 1 && a < b;
}

// What a frontier holds: elements it copies in and moves around while it sifts.
template <typename T>
concept FrontierElement = std::copy_constructible<T> && std::movable<T>;

template <FrontierElement T>
class IFrontier {
 public:
  virtual ~IFrontier() = default;
  virtual T& top() = 0;
  virtual void pop() = 0;
  virtual void push(const T& element) = 0;
  virtual std::uint32_t size() const = 0;
  bool empty() const { return size() == 0; }
};

template <FrontierElement T>
class Stack final : public IFrontier<T> {
 public:
  T& top() override { return items_.back(); }
  void pop() override { items_.pop_back(); }
  void push(const T& element) override { items_.push_back(element); }
  std::uint32_t size() const override { return static_cast<std::uint32_t>(items_.size()); }

 private:
  std::deque<T> items_;
};

// The key a heap frontier orders elements of type T by; an element type may specialise it.
template <typename T>
struct HeapKey {
  static double of(const T& element) { return element.gain; }
};

// A frontier element with a heap key: HeapKey<T>::of(element) converts to double.
template <typename T>
concept KeyedElement = FrontierElement<T> && requires(const T& element) {
  { HeapKey<T>::of(element) } -> std::convertible_to<double>;
};

template <KeyedElement T>
class Heap final : public IFrontier<T> {
 public:
  T& top() override { return items_.front(); }

  void push(const T& element) override {
    items_.push_back(element);
    siftUp(items_.size() - 1, 0);
  }

  // Standard pop-heap: the hole left at the top descends to the bottom, preferring the
  // right child unless it is strictly smaller, then the former last element sifts up.
  void pop() override {
    const std::size_t last = items_.size() - 1;
    if (last > 0) {
      T taken = std::move(items_[last]);
      items_[last] = std::move(items_[0]);
      const std::size_t len = last;
      std::size_t hole = 0;
      std::size_t child = hole;
      while (child < (len - 1) / 2) {
        child = 2 * (child + 1);
        if (less(items_[child], items_[child - 1])) --child;
        items_[hole] = std::move(items_[child]);
        hole = child;
      }
      if ((len & 1) == 0 && child == (len - 2) / 2) {
        child = 2 * (child + 1);
        items_[hole] = std::move(items_[child - 1]);
        hole = child - 1;
      }
      items_[hole] = std::move(taken);
      siftUp(hole, 0);
    }
    items_.pop_back();
  }

  std::uint32_t size() const override { return static_cast<std::uint32_t>(items_.size()); }

 private:
  static bool less(const T& a, const T& b) { return totalOrderLess(HeapKey<T>::of(a), HeapKey<T>::of(b)); }

  void siftUp(std::size_t hole, std::size_t topIndex) {
    T value = std::move(items_[hole]);
    std::size_t parent = (hole - 1) / 2;
    while (hole > topIndex && less(items_[parent], value)) {
      items_[hole] = std::move(items_[parent]);
      hole = parent;
      parent = (hole - 1) / 2;
    }
    items_[hole] = std::move(value);
  }

  std::vector<T> items_;
};

}  // namespace qvx::frontiers

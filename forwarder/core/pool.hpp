// Pools of fixed-size byte buffers shared by every task of the process, and the two pools that
// the relays and servers take their buffers from.
//
// Each thread keeps its own short list of idle buffers, so taking and returning a buffer
// takes no lock; a buffer taken on one thread and returned on another simply moves to the
// other thread's list. A buffer is handed out through a handle that returns it on every way
// out of the scope that holds it.
#pragma once

#include <boost/asio/buffer.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace skeinlet {

class BufferPool {
 public:
  class Buffer {
   public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept : pool_(other.pool_), data_(other.data_) {
      other.pool_ = nullptr;
      other.data_ = nullptr;
    }
    Buffer& operator=(Buffer&& other) noexcept {
      if (this != &other) {
        release();
        pool_ = other.pool_;
        data_ = other.data_;
        other.pool_ = nullptr;
        other.data_ = nullptr;
      }
      return *this;
    }
    ~Buffer() { release(); }

    unsigned char* data() const { return data_; }
    std::size_t size() const { return pool_ ? pool_->size_ : 0; }
    boost::asio::mutable_buffer buffer() const { return {data_, size()}; }
    explicit operator bool() const { return data_ != nullptr; }
    // Gives the buffer back now instead of at the end of the scope.
    void release() {
      if (data_) pool_->giveBack(data_);
      data_ = nullptr;
      pool_ = nullptr;
    }

   private:
    friend class BufferPool;
    Buffer(BufferPool* pool, unsigned char* data) : pool_(pool), data_(data) {}
    BufferPool* pool_ = nullptr;
    unsigned char* data_ = nullptr;
  };

  // `keepPerThread` idle buffers at most stay in each thread's list; more are freed.
  BufferPool(std::size_t size, std::size_t keepPerThread)
      : size_(size), keep_(keepPerThread), slot_(nextSlot()) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  std::size_t bufferSize() const { return size_; }

  // Frees the idle buffers of the calling thread's list, as after a burst that filled it.
  void dropIdle() {
    auto& idle = idleList();
    idle.clear();
    idle.shrink_to_fit();
  }

  Buffer take() {
    auto& idle = idleList();
    if (!idle.empty()) {
      unsigned char* p = idle.back().release();
      idle.pop_back();
      return Buffer(this, p);
    }
    return Buffer(this, new unsigned char[size_]);
  }

 private:
  using Storage = std::unique_ptr<unsigned char[]>;

  void giveBack(unsigned char* p) {
    auto& idle = idleList();
    if (idle.size() < keep_) {
      idle.emplace_back(p);
    } else {
      delete[] p;
    }
  }

  std::vector<Storage>& idleList() {
    thread_local std::vector<std::vector<Storage>> lists;
    if (lists.size() <= slot_) lists.resize(slot_ + 1);
    return lists[slot_];
  }

  static std::size_t nextSlot() {
    static std::atomic<std::size_t> next{0};
    return next++;
  }

  std::size_t size_;
  std::size_t keep_;
  std::size_t slot_;
};

// Buffers of relayBufferSize bytes for stream copying and the first read of each connection.
BufferPool& tcpPool();
// Buffers of largeRelayBufferSize bytes for relays through a layer that prefers large spans.
BufferPool& largeTcpPool();
// Buffers of udpBufferSize bytes for datagrams.
BufferPool& udpPool();

}  // namespace skeinlet

// Process-wide work queues: one concurrent pool at default priority, and
// serial queues (strands) on top of it. Both live until the process exits:
// nothing joins their threads from a static destructor.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

// The shared default-priority concurrent queue.
boost::asio::thread_pool& OVDefaultPriorityConcurrentQueue();

// A serial queue: jobs run one after another, in the order they were queued,
// on threads of the shared pool.
class OVSerialWorkQueue {
public:
    explicit OVSerialWorkQueue(std::string label)
        : label_(std::move(label)), strand_(boost::asio::make_strand(OVDefaultPriorityConcurrentQueue())) {}

    const std::string& label() const { return label_; }

    template <class Job>
    void async(Job&& job) {
        boost::asio::post(strand_, std::forward<Job>(job));
    }

private:
    std::string label_;
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
};

/*
 * Answers a node's name and count from its data source, and swaps its child array under a mutex,
 * so readers keep a whole array even after a replacement.
 */
#include "samples/OVSampleNode.h"

std::optional<std::string> OVSampleNode::displayName() const {
    return dataSource_ ? dataSource_->displayName() : std::nullopt;
}

uint64_t OVSampleNode::samples() const { return dataSource_ ? dataSource_->sampleCount() : 0; }

OVSampleNode::Children OVSampleNode::children() const {
    std::lock_guard<std::mutex> guard(childrenLock_);
    return children_;
}

void OVSampleNode::setChildren(Children children) {
    std::lock_guard<std::mutex> guard(childrenLock_);
    children_ = std::move(children);
}

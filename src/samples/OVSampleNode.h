// A general tree node for presenting call trees. The node shows a name and a
// sample count that a data source answers; subclasses may count samples
// themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What a node shows.
class OVSampleNodeDataSource {
public:
    virtual ~OVSampleNodeDataSource() = default;
    virtual std::optional<std::string> displayName() const = 0;
    virtual uint64_t sampleCount() const = 0;
};

class OVSampleNode {
public:
    using Children = std::shared_ptr<const std::vector<std::shared_ptr<OVSampleNode>>>;

    // In the search result, with no data source, parent or children.
    OVSampleNode() = default;
    virtual ~OVSampleNode() = default;
    OVSampleNode(const OVSampleNode&) = delete;
    OVSampleNode& operator=(const OVSampleNode&) = delete;

    bool shouldDisplay() const { return isInSearchResult_; }
    // The data source's name; absent without a data source.
    std::optional<std::string> displayName() const;
    // The data source's sample count; 0 without a data source.
    virtual uint64_t samples() const;
    virtual uint64_t responsibleSamples() const { return 0; }
    virtual void recalculateSamples() {}

    // Not owned: must outlive the node, or be replaced first.
    OVSampleNodeDataSource* dataSource() const { return dataSource_; }
    void setDataSource(OVSampleNodeDataSource* dataSource) { dataSource_ = dataSource; }
    bool isInSearchResult() const { return isInSearchResult_; }
    void setIsInSearchResult(bool v) { isInSearchResult_ = v; }
    // Not owned: the parent owns its children, never the reverse.
    OVSampleNode* parent() const { return parent_; }
    void setParent(OVSampleNode* parent) { parent_ = parent; }
    // Read and replaced atomically (a whole array at a time).
    Children children() const;
    void setChildren(Children children);

private:
    OVSampleNodeDataSource* dataSource_ = nullptr;
    OVSampleNode* parent_ = nullptr;
    mutable std::mutex childrenLock_;
    Children children_;
    bool isInSearchResult_ = true;
};

// The store's non-time-critical live-system gathering: the lasting facts of
// every process instance, the target's bundle versions and store
// identifiers, and the machine's facts the report header prints.
#include <optional>
#include <string>

#include "platform/OVApplicationServices.h"
#include "platform/OVKernelServices.h"
#include "platform/OVSymbolicationService.h"
#include "samples/OVSampleTimeInsensitiveTaskData.h"
#include "samples/OVSampleTimeSeriesDataStore.h"
#include "symbols/OVSymbolDataStore.h"
#include "utilities/OVSystemProbes.h"
#include "utilities/OVValueHelpers.h"

namespace {

// An absent value stays absent instead of turning into empty text, so a caller can still tell "not
// recorded" from "recorded as empty".
std::optional<std::string> textOf(const std::optional<OVInfoValue>& value) {
    if (!value) return std::nullopt;
    return OVInfoValueDescription(*value);
}

// Looks up with find because the dictionary is const and a missing key must give nullopt, not a
// new empty entry.
std::optional<std::string> textFor(const OVInfoDictionary& dictionary, const char* key) {
    auto it = dictionary.find(key);
    if (it == dictionary.end()) return std::nullopt;
    return OVInfoValueDescription(it->second);
}

}  // namespace

// Safe to repeat, but with two behaviours: the target's bundle facts are cleared and read afresh
// on every call, while the machine facts gathered at the end keep a value they already have.
void OVSampleTimeSeriesDataStore::gatherNonTimeCriticalDataFromLiveSystem() {
    const int32_t target = targetProcessId();
    for (const auto& [pid, instances] : processInstances()) {
        for (const auto& instance : instances) {
            instance->_gatherNonTimeCriticalAuxiliaryInfoFromLiveSystemWndSampleTimeSeriesDataStore(this);
            // A negative target means no process is singled out. The instance's own gathering
            // above has already run by then, so only the bundle steps are skipped.
            if (target < 0 || instance->pid() != target) continue;
            // Clearing comes before the path and bundle checks. A pid that went through an exec
            // has several instances, visited in array order, so the last one decides: if it has no
            // absolute path or no bundle, the fields end up empty rather than describing the
            // earlier program.
            targetProcessBundleShortVersion_.reset();
            targetProcessBundleVersion_.reset();
            targetProcessCommerceAppID_.reset();
            targetProcessCommerceExternalID_.reset();
            targetProcessBundleBuildVersion_.reset();
            targetProcessBundleProjectName_.reset();
            targetProcessBundleSourceVersion_.reset();
            const std::optional<std::string> path = instance->mainBinaryPath();
            if (!path || path->empty() || path->front() != '/') continue;
            const auto bundle = OVApplications().applicationBundleForExecutable(*path);
            if (!bundle) continue;
            targetProcessBundleShortVersion_ = textOf(bundle->shortVersion);
            targetProcessBundleVersion_ = textOf(bundle->version);
            _copy_commerce_info_strings(bundle->location, &targetProcessCommerceAppID_,
                                        &targetProcessCommerceExternalID_);
            // Without this plist the three build fields stay cleared; with it, each key may still
            // be missing on its own.
            if (auto plist = OVApplications().propertyListAtPath(bundle->location + "/Contents/version.plist")) {
                targetProcessBundleBuildVersion_ = textFor(*plist, "BuildVersion");
                targetProcessBundleProjectName_ = textFor(*plist, "ProjectName");
                targetProcessBundleSourceVersion_ = textFor(*plist, "SourceVersion");
            }
        }
    }
    // A store without live processes never reads the running kernel's module listing; a live one
    // does so only when asked. The calls after this branch run in both cases.
    if (!expectsLiveProcesses())
        symbolDataStore_->makeSureKernelBinaryLocationsAreKnown();
    else if (shouldGatherModroster())
        gatherModroster();
    gatherKernelVersion();
    gatherOsVersions();
    gatherMachineArchitecture();
    gatherWorkQueueSoftThreadLimit();
    gatherWorkQueueHardThreadLimit();
    gatherHardwareModel();
    gatherNumActiveCPUs();
}

// On Linux the listing is the kernel's module table, read directly rather
// than through a tool and a shell.
void OVSampleTimeSeriesDataStore::gatherModroster() {
    // A failed read leaves the field unset, so a later call tries again.
    if (modroster_) return;
    if (auto listing = OVKernel().kernelModuleListing()) modroster_ = std::move(listing);
}

void OVSampleTimeSeriesDataStore::gatherKernelVersion() {
    if (kernelVersion_) return;
    if (auto version = OVKernel().kernelVersion(); version && !version->empty()) kernelVersion_ = std::move(version);
}

void OVSampleTimeSeriesDataStore::gatherOsVersions() {
    // Either half being known blocks both, so a store holding only a product version is not paired
    // with a build read from the running system.
    if (osProductVersion_ || osBuildVersion_) return;
    std::string product, build;
    if (!OVKernel().osVersions(product, build)) return;
    if (!product.empty()) osProductVersion_ = std::move(product);
    if (!build.empty()) osBuildVersion_ = std::move(build);
}

void OVSampleTimeSeriesDataStore::gatherMachineArchitecture() {
    if (machineArchitecture_) return;
    std::string family = OVSymbolication().currentArchitecture();
    if (!family.empty()) machineArchitecture_ = std::move(family);
}

void OVSampleTimeSeriesDataStore::gatherWorkQueueSoftThreadLimit() {
    // Zero stands for "not known yet", so a query that yields zero is repeated on the next call.
    if (workQueueSoftThreadLimit_ == 0) workQueueSoftThreadLimit_ = OVKernel().workQueueSoftThreadLimit();
}

void OVSampleTimeSeriesDataStore::gatherWorkQueueHardThreadLimit() {
    if (workQueueHardThreadLimit_ == 0) workQueueHardThreadLimit_ = OVKernel().workQueueHardThreadLimit();
}

void OVSampleTimeSeriesDataStore::gatherHardwareModel() {
    if (hardwareModel_) return;
    if (auto model = OVKernel().hardwareModel()) {
        // A 40-byte model name keeps its first 31 bytes, leaving one for the terminator.
        if (model->size() > 31) model->resize(31);  // the fact's 32-byte field
        hardwareModel_ = std::move(model);
    }
}

void OVSampleTimeSeriesDataStore::gatherNumActiveCPUs() {
    if (numActiveCPUs_ == 0) numActiveCPUs_ = OVKernel().activeCPUCount();
}

/*
 * Holds the installed factory as an atomic pointer without owning it, so the factory must outlive
 * every use.
 */
#include "vdb/RevisionStreamFactory.h"

#include <atomic>

namespace KORVAN::VDB {

namespace {
std::atomic<IRevisionStreamFactory*> g_factory{nullptr};
}  // namespace

void InstallRevisionStreamFactory(IRevisionStreamFactory& factory) { g_factory.store(&factory); }

IRevisionStreamFactory* GetRevisionStreamFactory() { return g_factory.load(); }

}  // namespace KORVAN::VDB

/*
 * Opens a catalog and runs scans with it in front. A scan wraps both ends of the engine, with a
 * filter before the caller's inputs and a sink before the caller's sink, and one Session carries
 * the state the two share. After the engine returns, a last commit writes what is still
 * outstanding.
 */
#include "reelsift/catalog/catalog.h"

#include <utility>

#include "reelsift/catalog/keeping_sink.h"
#include "reelsift/catalog/reuse_filter.h"
#include "reelsift/catalog/session.h"
#include "reelsift/catalog/store.h"

namespace reelsift::catalog {

Catalog::Catalog(std::unique_ptr<Store> store, std::string file)
    : store_(std::move(store)), file_(std::move(file)) {}
// Defaulted here, where Store is a complete type, as unique_ptr needs in order to delete it.
Catalog::Catalog(Catalog&&) noexcept = default;
Catalog& Catalog::operator=(Catalog&&) noexcept = default;
Catalog::~Catalog() = default;

base::Result<Catalog> Catalog::Open(const std::string& file) {
  base::Result<Store> store = Store::Open(file);
  if (!store.ok()) return store.error();
  return Catalog(std::make_unique<Store>(std::move(*store)), file);
}

scan::ScanSummary Scan(Catalog& catalog, scan::InputSource& inputs,
                       const CatalogScanOptions& options, const scan::EngineOptions& engine,
                       scan::RecordSink& sink, const scan::ScanControl& control) {
  // Declared before the filter and the sink, so it outlives both.
  Session session{.store = *catalog.store_,
                  .changes = options.Changes,
                  .accept = options.Accept,
                  .pending = {},
                  .met = {},
                  .rehashed = {}};
  ReuseFilter filter(session, inputs, options.Roots, catalog.file_);
  KeepingSink keeping(session, sink);
  scan::ScanSummary summary = scan::Run(filter, engine, keeping, control);
  // What finished is kept, whatever ended the scan; a store that failed
  // during the scan fails here again with the same text.
  if (base::Error e = session.store.Commit(); e && !summary.Failure) {
    summary.Failure = UpdateFailure(e);
  }
  return summary;
}

}  // namespace reelsift::catalog

// Route lookup on a table shaped like the program's.
#include <benchmark/benchmark.h>

#include "libs/httprouter/router.h"

using namespace orvalo::httprouter;

// Builds one route table before timing, then looks up five GET paths in turn, so the reported time
// averages parameter, wildcard, mounted and root matches.
static void BM_RouterLookup(benchmark::State& state) {
  Router rt;
  Handler h = [](ResponseWriter&, Request&) {};
  for (const char* p : {"/", "/healthcheck.json", "/about", "/presets", "/presets/new", "/presets/edit/{id}",
                        "/presets/delete/{id}", "/presets/{id}/export", "/accounts/group/{groupID}/edit", "/static/*"})
    rt.Get(p, h);
  rt.Mount("/server/", h);
  const char* paths[] = {"/presets/edit/5f0c2e5e-1111-4a4a-9b9b-123456789abc", "/static/css/site.css",
                         "/server/3/presets", "/accounts/group/abc/edit", "/"};
  size_t i = 0;
  // The index wraps at 5, the length of paths: i = 7 looks up paths[2], under the mounted prefix.
  for (auto _ : state) benchmark::DoNotOptimize(rt.Lookup("GET", paths[i++ % 5]));
}
BENCHMARK(BM_RouterLookup);
BENCHMARK_MAIN();

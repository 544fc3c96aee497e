// get_job calls against a running job service, for the side-by-side
// benchmarks in bench/get_job.py and tests/peers/bench_get_job.py (not a test).
//
//   grpc_bench <endpoint> <calls> <threads> [korvane|plain]
//       -> prints "<elapsed s> <cpu s> <context switches>" of the timed calls
//   grpc_bench serve   -> serves GetJobs on loopback, prints the port, runs until stdin closes
// The endpoint "inproc" starts a grpc++ server in this process instead.
// "plain" is a synchronous grpc++ call on the same channel settings, without
// the korvane frame: the floor that the frame is measured against.
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "jobs/inspect.h"
#include "grpc/test_server.h"
#include "krvn_proto/helmsward/service/v2/helmsward.pb.h"

namespace {

namespace kg = korvane::grpc;
namespace kj = korvane::jobs;
namespace runtime = korvane::runtime;

std::string jobs_reply() {
  krvn_proto::helmsward::service::v2::GetJobsResponse jobs;
  jobs.add_jobs()->set_id("j1");
  return jobs.SerializeAsString();
}

struct Usage {
  double cpu = 0;
  long switches = 0;
  static Usage now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {secs(u.ru_utime) + secs(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
  }
};

// One synchronous grpc++ unary call with the request the frame would send.
class PlainClient {
 public:
  explicit PlainClient(const std::string& endpoint)
      : channel_(
            ::grpc::CreateChannel(endpoint.substr(endpoint.find("://") + 3), ::grpc::InsecureChannelCredentials())),
        method_("/krvn_proto.helmsward.service.v2.V2HelmswardService/GetJobs",
                ::grpc::internal::RpcMethod::NORMAL_RPC) {
    krvn_proto::helmsward::service::v2::GetJobsRequest request;
    request.add_job_ids("j1");
    request.set_all_users(true);
    request_ = request.SerializeAsString();
  }
  bool call() {
    ::grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    context.AddMetadata("authorization", "Bearer bench");
    ::grpc::Slice slice(request_.data(), request_.size());
    ::grpc::ByteBuffer request(&slice, 1), response;
    auto status = ::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
        channel_.get(), method_, &context, request, &response);
    krvn_proto::helmsward::service::v2::GetJobsResponse jobs;
    ::grpc::Slice out;
    if (!status.ok() || !response.DumpToSingleSlice(&out).ok()) return false;
    return jobs.ParseFromArray(out.begin(), static_cast<int>(out.size())) && jobs.jobs(0).id() == "j1";
  }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  ::grpc::internal::RpcMethod method_;
  std::string request_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "serve") {
    korvane::testing::TestServer server;
    server.reply({jobs_reply()});
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {}
    return 0;
  }
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <endpoint> <calls> <threads> [korvane|plain] | %s serve\n", argv[0], argv[0]);
    return 2;
  }
  int calls = std::atoi(argv[2]);
  int threads = std::atoi(argv[3]);
  std::string endpoint = argv[1];
  bool plain = argc == 5 && std::string(argv[4]) == "plain";
  std::unique_ptr<korvane::testing::TestServer> server;
  if (endpoint == "inproc") {
    server = std::make_unique<korvane::testing::TestServer>();
    server->reply({jobs_reply()});
    endpoint = server->http();
  }
  auto client = kg::new_job_service_client({endpoint, "bench", "korvane-bench/0", std::chrono::seconds(30)});
  if (!client.ok()) return 1;
  PlainClient plain_client(endpoint);
  auto one_call = [&] {
    if (plain) return plain_client.call();
    return runtime::run_blocking(kj::get_job(kg::clone_job_service_client(*client), "j1")).ok();
  };
  // One call first, so that the connection is open before timing.
  if (!one_call()) return 1;
  std::atomic<int> failures{0};
  Usage before = Usage::now();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    int share = calls / threads + (t < calls % threads ? 1 : 0);
    pool.emplace_back([&, share] {
      for (int i = 0; i < share; ++i) {
        if (!one_call()) ++failures;
      }
    });
  }
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Usage after = Usage::now();
  std::printf("%.6f %.6f %ld\n", secs, after.cpu - before.cpu, after.switches - before.switches);
  return failures == 0 ? 0 : 1;
}

#pragma once
// The thread owners a runner's worker takes, made for one test: held by the test for as long as
// the worker and its requests may run.
#include <agent_runner/agent_runtime.hpp>
#include <agent_runner/download_threads.hpp>
#include <agent_runner/runner_state.hpp>
#include <platform/blocking_pool.hpp>
#include <platform/task_owner.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <utility>

namespace brelm::test {

struct WorkerThreads {
  explicit WorkerThreads(boost::asio::any_io_executor ex)
      : request_tasks(std::make_shared<platform::TaskOwner>(std::move(ex), "请求任务")),
        blocking(std::make_shared<platform::BlockingPool>(platform::kBlockingThreads)),
        downloads(std::make_shared<agent_runner::DownloadThreads>(agent_runner::kDownloadThreads)) {}

  agent_runner::WorkerOptions options(std::filesystem::path root, agent_runner::DispatcherFactory factory,
                                      std::shared_ptr<agent_runner::RunnerState> state) const {
    return agent_runner::WorkerOptions{std::move(root), std::move(factory), request_tasks, blocking, std::move(state),
                                       downloads};
  }

  std::shared_ptr<platform::TaskOwner> request_tasks;
  std::shared_ptr<platform::BlockingPool> blocking;
  std::shared_ptr<agent_runner::DownloadThreads> downloads;
};

}  // namespace brelm::test

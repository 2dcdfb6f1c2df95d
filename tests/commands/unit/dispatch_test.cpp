#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "commands/monitors.h"
#include "json/write.h"
#include "session/manager.h"

namespace quorin_agent::commands {
namespace {

struct Answer {
  bool resolved = false;
  std::string text;
  std::thread::id thread;
};

// A responder made of plain callbacks, and the future of its one answer.
struct Call {
  std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();

  shell::Invocation invocation(std::string command, std::string args_json = "{}") {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args) << args_json;
    auto p = promise;
    return shell::Invocation{
        std::move(command), args ? std::move(*args) : json::Value{},
        shell::Responder(
            [p](std::string json) {
              p->set_value({true, std::move(json), std::this_thread::get_id()});
            },
            [p](std::string text) {
              p->set_value({false, std::move(text), std::this_thread::get_id()});
            })};
  }
  bool answered() { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  Answer wait() {
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return answer.get();
  }
};

struct BodyRuns {
  std::atomic<int> count = 0;
};

// An asynchronous command in the shape of the agent's: arguments first, then the body.
awaitable<Outcome> sign_in(shell::AppHandle app, CommandArgs args) {
  auto email = args.required("email", json::read_string);
  if (!email) co_return failure(email.error());
  auto remember = args.optional("remember", json::read_bool);
  if (!remember) co_return failure(remember.error());
  ++app.state<BodyRuns>()->count;
  if (*email == "refused@quorin.example") co_return failure("backend error 401: refused");
  json::Writer out;
  out.begin_object().field("email", *email).key("remember");
  if (*remember) {
    out.boolean(**remember);
  } else {
    out.null();
  }
  out.end_object();
  co_return success(out.take());
}

Outcome answer_now(const shell::AppHandle&) { return success("null"); }

constexpr UiCommand kTestCommands[] = {
    {.name = "sign_in_for_test", .async = &sign_in},
    {.name = "answer_now", .sync = &answer_now},
};

class Dispatch : public ::testing::Test {
 protected:
  shell::StateRegistry state;  // outlives the runtime's tasks
  runtime::Runtime runtime{2, 1};
  shell::AppHandle app{state, runtime};
  std::shared_ptr<BodyRuns> runs = std::make_shared<BodyRuns>();

  void SetUp() override { state.manage(runs); }
};

TEST_F(Dispatch, NamesMatchExactly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"list_monitors", true},
      {"List_monitors", false},
      {"LIST_MONITORS", false},
      {"list_monitors ", false},
      {" list_monitors", false},
      {"list_monitor", false},
      {"list_monitorss", false},
      {std::string_view("list_monitors\0", 14), false},
      {"", false},
  };
  for (const auto& [name, known] : cases) {
    EXPECT_EQ(find_command(ui_commands(), name) != nullptr, known) << "[" << name << "]";
  }
}

TEST_F(Dispatch, UnknownNameIsLeftToTheShellUnanswered) {
  for (const char* name : {"no_such_command", "List_monitors", "list_monitors "}) {
    Call call;
    auto invocation = call.invocation(name);
    EXPECT_FALSE(dispatch_ui_command(app, invocation));
    EXPECT_EQ(invocation.command, name);
    EXPECT_FALSE(invocation.responder.answered());
    EXPECT_FALSE(call.answered());
  }
}

TEST_F(Dispatch, SynchronousCommandIsAnsweredBeforeDispatchReturns) {
  Call call;
  auto invocation = call.invocation("list_monitors", R"({"ignored": [1, {"x": null}]})");
  EXPECT_TRUE(dispatch_ui_command(app, invocation));
  ASSERT_TRUE(call.answered());
  Answer answer = call.wait();
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(answer.thread, std::this_thread::get_id());
  EXPECT_EQ(answer.text, monitors_json(list_monitors()));
}

TEST_F(Dispatch, AsynchronousCommandRunsAsATaskOnTheRuntime) {
  Call call;
  auto invocation =
      call.invocation("sign_in_for_test", R"({"email":"a@quorin.example","remember":true})");
  EXPECT_TRUE(dispatch_command(kTestCommands, app, invocation));
  Answer answer = call.wait();
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(answer.text, R"({"email":"a@quorin.example","remember":true})");
  EXPECT_NE(answer.thread, std::this_thread::get_id());
  EXPECT_EQ(runs->count.load(), 1);
}

TEST_F(Dispatch, ArgumentsAreReadByKeyBeforeTheBodyRuns) {
  struct Case {
    const char* args;
    bool resolved;
    std::string text;
    bool body_ran;
  };
  const Case cases[] = {
      // Optional argument absent or null: no value; unknown keys ignored.
      {R"({"email":"a@x"})", true, R"({"email":"a@x","remember":null})", true},
      {R"({"email":"a@x","remember":null})", true, R"({"email":"a@x","remember":null})", true},
      {R"({"remember":false,"email":"a@x","other":{"deep":[1]}})", true,
       R"({"email":"a@x","remember":false})", true},
      // Missing or ill-typed: the shell's text, naming command and argument.
      {R"({})", false, R"(command sign_in_for_test: missing required argument "email")", false},
      {R"({"Email":"a@x"})", false,
       R"(command sign_in_for_test: missing required argument "email")", false},
      {R"({"email":null})", false,
       R"(command sign_in_for_test: invalid argument "email": invalid type: null, expected a string)",
       false},
      {R"({"email":5})", false,
       "command sign_in_for_test: invalid argument \"email\": invalid type: integer `5`, expected "
       "a "
       "string",
       false},
      {R"({"email":"a@x","remember":"yes"})", false,
       "command sign_in_for_test: invalid argument \"remember\": invalid type: string \"yes\", "
       "expected a boolean",
       false},
      {R"([1,2])", false,
       R"(command sign_in_for_test: missing required argument "email" (the arguments are sequence, not a map))",
       false},
      // The body's own failure text.
      {R"({"email":"refused@quorin.example"})", false, "backend error 401: refused", true},
  };
  for (const auto& c : cases) {
    const int before = runs->count.load();
    Call call;
    auto invocation = call.invocation("sign_in_for_test", c.args);
    ASSERT_TRUE(dispatch_command(kTestCommands, app, invocation));
    Answer answer = call.wait();
    EXPECT_EQ(answer.resolved, c.resolved) << c.args;
    EXPECT_EQ(answer.text, c.text) << c.args;
    EXPECT_EQ(runs->count.load() - before, c.body_ran ? 1 : 0) << c.args;
  }
}

TEST_F(Dispatch, CallsInARowRunConcurrentlyAndEachGetsItsOwnAnswer) {
  std::vector<Call> calls(16);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto invocation =
        calls[i].invocation("sign_in_for_test", "{\"email\":\"user" + std::to_string(i) + "@x\"}");
    ASSERT_TRUE(dispatch_command(kTestCommands, app, invocation));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Answer answer = calls[i].wait();
    EXPECT_EQ(answer.text, "{\"email\":\"user" + std::to_string(i) + "@x\",\"remember\":null}");
  }
}

TEST_F(Dispatch, SynchronousCommandOfAnotherTable) {
  Call call;
  auto invocation = call.invocation("answer_now");
  EXPECT_TRUE(dispatch_command(kTestCommands, app, invocation));
  ASSERT_TRUE(call.answered());
  EXPECT_EQ(call.wait().text, "null");
  Call unknown;
  auto other = unknown.invocation("list_monitors");
  EXPECT_FALSE(dispatch_command(kTestCommands, app, other));
}

// The recording commands through the agent's own table, on a real session manager.
class RecordingDispatch : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    state.manage(session::make_shared_session_manager());
  }
  Answer call(const std::string& command, const std::string& args) {
    Call c;
    auto invocation = c.invocation(command, args);
    EXPECT_TRUE(dispatch_ui_command(app, invocation)) << command;
    return c.wait();
  }
};

constexpr std::string_view kRecording = "6f1c0a52-3b7e-4d2a-9c11-0a1b2c3d4e5f";

TEST_F(RecordingDispatch, ArgumentErrorsAreRejectedBeforeTheRecorderIsTouched) {
  const std::string params =
      std::string(R"({"recordingId":")") + std::string(kRecording) +
      R"(","sessionId":"s","segmentMs":30000,"segmentUrlEndpoint":"u","segmentAckEndpoint":"a","finalizeEndpoint":"f"})";
  struct Case {
    const char* command;
    std::string args;
    std::string text;
  };
  const Case cases[] = {
      {"stop_recording", "{}",
       R"(command stop_recording: missing required argument "recordingId")"},
      {"stop_recording", R"({"recordingId":"not-a-uuid"})",
       "command stop_recording: invalid argument \"recordingId\": invalid value: string "
       "\"not-a-uuid\", expected a UUID"},
      {"start_recording", R"({"param":{}})",
       R"(command start_recording: missing required argument "params")"},
      {"start_recording", R"({"params":{"recordingId":"x"}})",
       "command start_recording: invalid argument \"params\": invalid value: string \"x\", "
       "expected a UUID"},
      {"record_consent", "{}", R"(command record_consent: missing required argument "response")"},
  };
  for (const auto& c : cases) {
    Answer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.resolved) << c.command << " " << c.args;
    EXPECT_EQ(answer.text, c.text) << c.command << " " << c.args;
  }
  Answer state = call("get_recording_state", "{}");
  EXPECT_TRUE(state.resolved);
  EXPECT_EQ(state.text, R"({"kind":"idle"})");

  // The same params, complete, start a recording; the recorder's own text comes back as is.
  Answer started = call("start_recording", "{\"params\":" + params + "}");
  EXPECT_TRUE(started.resolved) << started.text;
  EXPECT_EQ(started.text,
            "{\"kind\":\"starting\",\"recording_id\":\"" + std::string(kRecording) + "\"}");
  Answer again = call("start_recording", "{\"params\":" + params + "}");
  EXPECT_FALSE(again.resolved);
  EXPECT_EQ(again.text, "recording.start rejected: cannot transition from Starting to Starting");
  Answer stopped = call("stop_recording", "{\"recordingId\":\"" + std::string(kRecording) + "\"}");
  EXPECT_TRUE(stopped.resolved) << stopped.text;
  EXPECT_EQ(stopped.text, "{\"recordingId\":\"" + std::string(kRecording) +
                              "\",\"totalBytes\":0,\"durationMs\":0,\"segmentCount\":0}");
}

TEST_F(RecordingDispatch, ConsentAndStopThroughTheTable) {
  const std::string rid(kRecording);
  const std::string other = "0e9d8c7b-6a59-4837-a625-14f3e2d1c0b9";
  struct Step {
    const char* command;
    std::string args;
    bool resolved;
    std::string text;
  };
  const Step steps[] = {
      // Before any start the first response pins its own recording; the array form is read too.
      {"record_consent",
       R"({"response":{"recordingId":")" + rid +
           R"(","participantId":"p1","decision":"CONSENTED"}})",
       true, R"({"recordingId":")" + rid + R"(","pending":0,"consented":1,"rejected":0})"},
      {"record_consent", R"({"response":[")" + rid + R"(","p2","PENDING","v1"]})", true,
       R"({"recordingId":")" + rid + R"(","pending":1,"consented":1,"rejected":0})"},
      // Another recording: dropped, the counts stay.
      {"record_consent",
       R"({"response":{"recordingId":")" + other +
           R"(","participantId":"p3","decision":"REJECTED"}})",
       true, R"({"recordingId":")" + rid + R"(","pending":1,"consented":1,"rejected":0})"},
      // Idle: the stop changes nothing and the finalize step refuses.
      {"stop_recording", R"({"recordingId":")" + rid + R"("})", false,
       "finalize(" + rid + ") rejected from Idle"},
      {"start_recording", R"({"params":[")" + rid + R"(","s",5000,"u","a","f"]})", true,
       R"({"kind":"starting","recording_id":")" + rid + R"("})"},
      {"stop_recording", R"({"recordingId":")" + other + R"("})", false,
       "stop(" + other + ") rejected from Starting"},
      {"get_recording_state", "{}", true, R"({"kind":"starting","recording_id":")" + rid + R"("})"},
      {"stop_recording", R"({"recordingId":")" + rid + R"("})", true,
       R"({"recordingId":")" + rid + R"(","totalBytes":0,"durationMs":0,"segmentCount":0})"},
      {"get_recording_state", "{}", true, R"({"kind":"idle"})"},
  };
  for (const auto& step : steps) {
    Answer answer = call(step.command, step.args);
    EXPECT_EQ(answer.resolved, step.resolved) << step.command << " " << step.args;
    EXPECT_EQ(answer.text, step.text) << step.command << " " << step.args;
  }
}

}  // namespace
}  // namespace quorin_agent::commands
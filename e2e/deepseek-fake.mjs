// A DeepSeek service on loopback for the end-to-end tests: "/models", "/user/balance" and
// "/chat/completions", every request recorded (method, path, Authorization, body). Chat calls are
// answered by the test's own function.

import { createServer } from "node:http";

export const usage = { prompt_tokens: 100, completion_tokens: 20, total_tokens: 120 };

// The body of a chat completion whose content is the assistant's JSON reply.
export function completion(markdown) {
  const content = JSON.stringify({ result_markdown: markdown, change_summary: ["已改写"], warnings: [] });
  return JSON.stringify({ model: "deepseek-v4-flash", choices: [{ finish_reason: "stop", message: { content } }], usage });
}

// Answers `body` after `lines` blank keep-alive lines, one every `everyMs`, the way a slow service does.
export function dribble(response, body, lines = 15, everyMs = 200) {
  response.writeHead(200, { "content-type": "application/json" });
  let left = lines;
  const timer = setInterval(() => {
    if (response.destroyed) return clearInterval(timer);
    if (left-- > 0) return response.write("\n");
    clearInterval(timer);
    response.end(body);
  }, everyMs);
}

// Starts the fake; `answerChat(request, response)` answers each chat call ({messages…} parsed).
export async function startDeepSeekFake(answerChat) {
  const seen = [];
  const server = createServer((request, response) => {
    let body = "";
    request.on("data", (d) => (body += d));
    request.on("end", () => {
      seen.push({ method: request.method, url: request.url, authorization: request.headers.authorization, body });
      if (request.url === "/models") {
        response.writeHead(200, { "content-type": "application/json" });
        return response.end(JSON.stringify({ object: "list", data: [{ id: "deepseek-v4-flash" }, { id: "deepseek-v4-pro" }] }));
      }
      if (request.url === "/user/balance") {
        response.writeHead(200, { "content-type": "application/json" });
        return response.end(JSON.stringify({ is_available: true, balance_infos: [
          { currency: "CNY", total_balance: "110.00", granted_balance: "10.00", topped_up_balance: "100.00" }] }));
      }
      if (request.url === "/chat/completions" && request.method === "POST") return answerChat(JSON.parse(body), response);
      response.writeHead(404);
      return response.end();
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    seen,
    chats: () => seen.filter((r) => r.url === "/chat/completions"),
    close: () => {
      server.closeAllConnections?.();
      server.close();
    },
  };
}

// The shell's test page: it speaks the page-to-shell channel and keeps what it receives for the tests.
const batches = [];
globalThis.__zuvDeliver = (batch) => {
  batches.push(JSON.parse(batch));
};
const post = (text) => window.webkit.messageHandlers.zuv.postMessage(text);
const call = (cmd, args = {}) => post(JSON.stringify({ cmd, args })).then((reply) => JSON.parse(reply));
window.zuvFixture = { batches, post, call, events: () => batches.flat() };
document.documentElement.dataset.module = "ran";
document.title = "a title the window must not take";
window.zuvFixture.listening = call("event.listen", { event: "download-progress" });

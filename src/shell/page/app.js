// Placeholder window page: state, devices and history through the bridge.
"use strict";
const token = new URLSearchParams(location.hash.slice(1)).get("token") || "";

async function call(method, ...args) {
  const res = await fetch("/api/" + method, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Tandemly-Token": token },
    body: JSON.stringify(args),
  });
  const data = await res.json();
  if (!res.ok) throw new Error(data.error || res.statusText);
  return data;
}

function text(el, value) { el.textContent = value; return el; }

function showState(s) {
  text(document.getElementById("status"), s.running ? "Синхронизация включена" : "Синхронизация выключена");
  text(document.getElementById("error"), s.error || "");
  document.getElementById("enabled").checked = s.enabled;
  const peers = document.getElementById("peers");
  peers.replaceChildren(...(s.peers || []).map((p) => text(document.createElement("li"), p.name + (p.via ? " (через " + p.via + ")" : ""))));
}

function showHistory(items) {
  const list = document.getElementById("history");
  list.replaceChildren(...items.map((it) => {
    const li = document.createElement("li");
    if (it.thumb) { const img = document.createElement("img"); img.src = it.thumb; li.append(img); }
    else li.append(text(document.createElement("div"), it.text));
    li.append(text(document.createElement("div"), it.from + " · " + new Date(it.time).toLocaleTimeString() + (it.note ? " · " + it.note : "")));
    li.lastChild.className = "meta";
    li.onclick = () => call("Copy", it.id).catch(console.error);
    return li;
  }));
}

document.getElementById("enabled").onchange = (e) => call("SetEnabled", e.target.checked).catch((err) => text(document.getElementById("error"), err.message));

function connect() {
  const ws = new WebSocket("ws://" + location.host + "/events?token=" + encodeURIComponent(token));
  ws.onmessage = (e) => {
    const ev = JSON.parse(e.data);
    if (ev.name === "state") showState(ev.data);
    if (ev.name === "history") showHistory(ev.data);
  };
  ws.onopen = () => call("RefreshUI").catch(console.error);
  ws.onclose = () => setTimeout(connect, 1000);
}

call("GetState").then(showState).catch((err) => text(document.getElementById("error"), err.message));
call("GetHistory").then(showHistory).catch(console.error);
connect();

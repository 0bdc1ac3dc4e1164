// Who is signed in: /api/whoami at the start, the sign-in form while no one
// is (POST /api/login sets the session cookie; the start-up token's link
// signs in as the admin without it), the name and role in the bar with a
// sign-out, and the body marked with what the role may do (a viewer's page
// shows no force controls).

import { api, ApiError } from "./api.js";
import { $ } from "./dom.js";

let current = null;
let waiting = null;        // resolves the promise signedIn() gave, once signed in

function show(who) {
  current = who;
  document.body.dataset.auth = "in";
  document.body.dataset.mayForce = String(!!(who.may && who.may.force));
  document.body.dataset.role = who.role;
  const w = $("#who");
  w.textContent = `${who.user} (${who.role})`;
  w.dataset.role = who.role;
  $("#account").hidden = false;
}

function ask(message) {
  document.body.dataset.auth = "out";
  $("#account").hidden = true;
  $("#signin-error").textContent = message || "";
  const user = $("#signin-user");
  if (!user.value) user.focus(); else $("#signin-password").focus();
}

export function initSession() {
  $("#signin").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const user = $("#signin-user").value.trim();
    const password = $("#signin-password").value;
    $("#signin-go").disabled = true;
    try {
      await api("/api/login", { user, password });
      $("#signin-password").value = "";
      const who = await api("/api/whoami");
      show(who);
      if (waiting) { waiting(who); waiting = null; }
    } catch (e) {
      $("#signin-error").textContent = e.message;
    } finally {
      $("#signin-go").disabled = false;
    }
  });
  $("#sign-out").addEventListener("click", async () => {
    try { await api("/api/logout", {}); } catch (e) { /* signed out either way */ }
    location.reload();
  });
}

// Who is signed in, asking for a sign-in first if no one is.
export async function signedIn() {
  for (;;) {
    try {
      const who = await api("/api/whoami");
      show(who);
      return who;
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) break;
      await new Promise((r) => setTimeout(r, 1000));      // out of reach: try again
    }
  }
  ask();
  return new Promise((resolve) => { waiting = resolve; });
}

// The service stopped taking us (signed out elsewhere, removed, restarted):
// the form again; the polls go on and pick up once signed in.
export function lostSession() {
  if (current && document.body.dataset.auth !== "out") {
    ask("Your session ended: sign in again.");
  }
}

export function whoami() {
  return current;
}

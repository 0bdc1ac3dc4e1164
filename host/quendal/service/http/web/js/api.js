// The page's client of the service's API.  Requests go to this origin with
// its cookies (the token, set when the page was opened with ?token=), a POST
// with a JSON body; an answer that is not 2xx becomes an ApiError with the
// service's own message.  Whether the service answers and takes the token
// ("ok", "lost", "unauthorized") goes to the listener set with onContact.

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

let contact = () => {};

export function onContact(fn) {
  contact = fn;
}

export async function api(path, body) {
  const init = { credentials: "same-origin", headers: {} };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    contact("lost");
    throw new ApiError(0, "the service does not answer");
  }
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    data = null;
  }
  contact(res.status === 401 ? "unauthorized" : "ok");
  if (!res.ok) {
    const msg = data && data.error ? data.error : `${res.status} ${res.statusText}`;
    throw new ApiError(res.status, msg);
  }
  return data;
}

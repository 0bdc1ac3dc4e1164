// The live WebSocket (/api/live): one connection for the page's life,
// reopened when it drops, with a back-off up to 8 s.  Frames of an earlier
// subscription that are still on their way are ignored until the server
// confirms the current one.  The bar's Live figure shows its state.

import { setFigure, showBannerError } from "./bar.js";

// onFrame(frame): a frame of the current subscription; onReopen(): the
// connection is back after a drop (what it missed must be loaded again).
export function createLive({ onFrame, onReopen }) {
  return {
    ws: null,
    request: null,           // {paths, since}
    current: false,          // the server has confirmed the request
    backoff: 500,
    opened: false,

    subscribe(paths, since) {
      this.request = { paths: paths.slice(), since };
      this.current = false;
      if (this.ws && this.ws.readyState === WebSocket.OPEN) this.send();
      else if (!this.ws) this.open();
    },

    send() {
      const msg = { subscribe: this.request.paths };
      if (this.request.since != null) msg.since = this.request.since;
      this.ws.send(JSON.stringify(msg));
    },

    frame(f) {
      if (f.error) {
        showBannerError(`live: ${f.error}`);
        return;
      }
      if (f.type === "subscribed") {
        this.current = this.request
          && (f.paths || []).join("\n") === this.request.paths.join("\n");
      }
      if (this.current) onFrame(f);
    },

    open() {
      const proto = location.protocol === "https:" ? "wss:" : "ws:";
      const ws = new WebSocket(`${proto}//${location.host}/api/live`);
      this.ws = ws;
      setFigure("conn-state", "connecting", "idle");
      ws.onopen = () => {
        this.backoff = 500;
        setFigure("conn-state", "live", "ok");
        if (this.opened) onReopen();
        else if (this.request) this.send();
        this.opened = true;
      };
      ws.onmessage = (ev) => {
        let f;
        try { f = JSON.parse(ev.data); } catch (e) { return; }
        this.frame(f);
      };
      ws.onclose = () => {
        this.ws = null;
        this.current = false;
        setFigure("conn-state", "offline", "bad");
        setTimeout(() => this.open(), this.backoff);
        this.backoff = Math.min(this.backoff * 2, 8000);
      };
    },
  };
}

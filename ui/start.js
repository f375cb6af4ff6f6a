// Gets from the start page to the web application, or shows the offline
// screen when the application cannot be reached. Runs once, at the end of the
// body; each click of "Try again" is a new attempt.

const APP_URL = "https://app.quorvantel.io/";
const TIMEOUT = 15_000;
const RECHECK_AFTER = 1_000;

const mark = document.getElementById("mark");
const offline = document.getElementById("offline");

let attempt = 0;
let deadline;

// A no-cors response is opaque, so any answer of the server, an error status
// included, fulfils the probe; only a network failure, a refusal by the
// content security policy or the time limit rejects it.
function probe() {
  return fetch(APP_URL, {
    mode: "no-cors",
    cache: "no-store",
    signal: AbortSignal.timeout(TIMEOUT),
  });
}

function wait(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function showOffline() {
  clearTimeout(deadline);
  mark.hidden = true;
  offline.hidden = false;
}

// Web views that replace the page with an error page when a load fails
// (WebView2 on Windows, WebKitGTK on Linux) must learn that the site answers
// before they leave this page.
async function probeThenGo() {
  try {
    await probe();
  } catch {
    showOffline();
    return;
  }
  location.replace(APP_URL);
}

// WebKit on the Mac keeps this page until the next one commits and shows no
// error page, so the navigation starts at once and a probe beside it decides
// whether to give up. WebKit cancels the fetches that are running when the
// navigation starts, even on a good connection, but not one started after
// that, which lasts until the new page commits however slow the server is:
// so only a second failed probe counts as a failure.
async function goThenProbe() {
  const current = ++attempt;
  // A late failure of an earlier attempt must not bring the offline screen
  // back over a newer attempt.
  const giveUp = () => {
    if (current === attempt) showOffline();
  };
  location.replace(APP_URL);
  deadline = setTimeout(giveUp, TIMEOUT);
  try {
    await probe();
  } catch {
    await wait(RECHECK_AFTER);
    try {
      await probe();
    } catch {
      giveUp();
    }
  }
}

function start() {
  clearTimeout(deadline);
  offline.hidden = true;
  mark.hidden = false;
  if (navigator.userAgent.includes("Macintosh")) {
    goThenProbe();
  } else {
    probeThenGo();
  }
}

document.getElementById("retry").addEventListener("click", start);
start();

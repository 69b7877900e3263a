// The cookie banner (#cookie-banner) holds two buttons with data-cookie-accept
// "1" (accept all) and "0" (decline unnecessary). A click records the choice
// through /cookie-preference without leaving the page, then hides the banner.

export function preferenceURL(accept) {
  return `/cookie-preference?accept=${accept === "1" ? "1" : "0"}&xhr=1`;
}

export function init(root) {
  const banner = root.querySelector ? root.querySelector("#cookie-banner") : null;
  if (!banner) {
    return;
  }
  for (const button of banner.querySelectorAll("[data-cookie-accept]")) {
    button.addEventListener("click", async (event) => {
      event.preventDefault();
      try {
        await fetch(preferenceURL(button.dataset.cookieAccept), { credentials: "same-origin" });
      } finally {
        banner.remove();
      }
    });
  }
}

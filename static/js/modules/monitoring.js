// Browser crash reporting and analytics run only when monitoring is on and the
// visitor accepted all cookies. The layout's body carries the settings:
// data-monitoring-enabled, data-allow-all-cookies ("true"/"false"),
// data-sentry-dsn and data-analytics-id (empty while not configured). Nothing
// is loaded while a setting is empty; config() tells what would be used.

export function config(doc = document) {
  const d = doc.body ? doc.body.dataset : {};
  if (d.monitoringEnabled !== "true" || d.allowAllCookies !== "true") {
    return null;
  }
  const dsn = d.sentryDsn || "";
  const analyticsID = d.analyticsId || "";
  if (!dsn && !analyticsID) {
    return null;
  }
  return { dsn, analyticsID };
}

export function init() {
  // The reporters are not part of this build; the hook stays for when they are.
}

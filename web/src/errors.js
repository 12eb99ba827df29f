// Failures in plain words: what happened and what to do, in the page's language, from the
// error the server answered (its status and stable code) or the browser's own network failure.
import { AuthError } from './api.js';
import { t } from './i18n.js';

// The address in the server's "the model server at <address> cannot be reached" message.
function unreachableAddress(detail) {
  return /the model server at (\S+) cannot be reached/.exec(detail ?? '')?.[1] ?? '';
}

// Returns {text, detail}: text for people, detail the server's own message (or '').
export function explainError(e) {
  if (e instanceof AuthError) return { text: t('token-needed'), detail: '' };
  // The browser's own words when nothing answered at all: "Failed to fetch", "NetworkError…".
  if (e instanceof TypeError && /fetch|network/i.test(e.message)) return { text: t('err-offline'), detail: e.message };
  const detail = e.detail ?? e.message ?? String(e);
  switch (e.code) {
    case 'upstream_unreachable':
      return { text: t('err-unreachable', { address: unreachableAddress(detail) || t('err-unknown-address') }), detail };
    case 'upstream_auth_refused':
      return { text: t('err-key', { status: e.status }), detail };
    case 'rate_limited':
      return { text: t('err-rate-final'), detail };
    case 'context_length_exceeded':
      return { text: t('err-too-long'), detail };
    case 'upload_too_large':
      return { text: t('err-upload-large'), detail };
    default: break;
  }
  if (e.status === 429) return { text: t('err-rate-final'), detail };
  if (e.status === 401 || e.status === 403) return { text: t('err-key', { status: e.status }), detail };
  if (e.status === 502 || e.status === 504) {
    // The model server's own status, when the server passes on its refusal ("API error 503: …").
    const status = /^API error (\d{3})/.exec(detail ?? '')?.[1] ?? e.status;
    return { text: t('err-upstream', { status }), detail };
  }
  if (e.status >= 500) return { text: t('err-server', { status: e.status }), detail };
  if (e.status) return { text: t('err-refused', { status: e.status }), detail };
  return { text: detail, detail: '' };
}

// Whether the failure is a 429 the page waits out and retries.
export function isRateLimit(e) {
  return e?.status === 429 || e?.code === 'rate_limited';
}

// A file's failure reason without its path, which is shown beside it already:
// "open /a/b.pdf: Permission denied" reads "Permission denied".
export function plainReason(path, reason) {
  if (!reason || !path) return reason || '';
  let text = reason;
  for (const verb of ['open', 'read', 'convert', 'stat', 'index']) {
    text = text.split(`${verb} ${path}: `).join('');
  }
  text = text.split(path).join(t('this-file'));
  return text.trim() || reason;
}

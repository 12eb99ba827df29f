// Earlier versions of a conversation's turns, kept on the messages themselves (they travel with
// the conversation as it is stored): an edited question keeps each text it had with the turns
// that followed it, and a regenerated answer keeps each answer it had. `versions` lists them
// all, `version` is the one shown, whose fields the message itself carries.

// The fields of an answer that make one version of it.
const ANSWER_FIELDS = ['content', 'sources', 'error', 'errorDetail', 'usage', 'reasoning', 'stopped'];

function snapshot(message) {
  const out = {};
  for (const key of ANSWER_FIELDS) if (message[key] !== undefined) out[key] = message[key];
  return out;
}

function load(message, version) {
  for (const key of ANSWER_FIELDS) delete message[key];
  Object.assign(message, version);
  message.content ??= '';
}

// The versions an answer about to be regenerated passes on to the next one, its own included.
export function answerVersions(old) {
  if (!old) return [];
  const versions = [...(old.versions ?? [null])];
  versions[old.version ?? 0] = snapshot(old);
  return versions;
}

// Gives a new answer the earlier versions; it becomes the last.
export function startAnswerVersion(answer, earlier) {
  if (!earlier.length) return;
  answer.versions = [...earlier, null];
  answer.version = earlier.length;
}

// Records a finished answer as its own version.
export function settleAnswerVersion(answer) {
  if (answer.versions) answer.versions[answer.version] = snapshot(answer);
}

// Shows another version of an answer.
export function showAnswerVersion(answer, k) {
  if (!answer.versions?.[k] || k === answer.version) return;
  answer.versions[answer.version] = snapshot(answer);
  load(answer, answer.versions[k]);
  answer.version = k;
}

// Replaces the question at index i by a new text: the text it had and the turns after it stay
// as its previous version, and the conversation goes on from the edited question.
export function editQuestion(messages, i, text) {
  const question = messages[i];
  question.versions ??= [null];
  question.version ??= 0;
  question.versions[question.version] = { content: question.content, tail: messages.slice(i + 1) };
  question.versions.push({ content: text, tail: [] });
  question.version = question.versions.length - 1;
  question.content = text;
  delete question.notices;
  messages.length = i + 1;
}

// Shows another version of the question at index i, with the turns that followed it then.
export function showQuestionVersion(messages, i, k) {
  const question = messages[i];
  if (!question.versions?.[k] || k === question.version) return;
  question.versions[question.version] = { content: question.content, tail: messages.slice(i + 1) };
  const chosen = question.versions[k];
  question.content = chosen.content;
  question.version = k;
  messages.splice(i + 1, messages.length, ...chosen.tail);
}

// The Quirevo chat page: draws the page from the parts that own each piece of it, wires them and
// reads the conversations from the server.
import { wireAnswerView } from './answer_view.js';
import { renderComposer, wireComposer } from './composer.js';
import { renderConversationList, wireConversations } from './conversations.js';
import { $, setSidebar, sidebarIsOverlay } from './dom.js';
import { t } from './i18n.js';
import { resumeAnswers } from './kept_answers.js';
import { renderMessages } from './messages.js';
import { loadModels, renderModelPicker, wireModelPicker } from './models.js';
import { refreshKnownFiles, renderPanel, wirePanels } from './panels.js';
import { persist, syncWithServer } from './saving.js';
import { applyLanguage, applyTheme, wireSettings } from './settings.js';
import { active, redraw, state } from './state.js';

function render() {
  applyTheme();
  renderConversationList();
  $('chat-title').textContent = active()?.title ?? t('new-chat-title');
  $('export-menu').hidden = !active()?.messages.length;
  renderMessages();
  renderComposer();
  renderModelPicker();
  if (!$('panel').hidden) renderPanel();
}

function nameDrawingSteps() {
  redraw.page = render;
  redraw.list = renderConversationList;
  redraw.messages = renderMessages;
  redraw.composer = renderComposer;
}

function showFirstConversation() {
  if (!active()) state.activeId = state.conversations[0]?.id ?? null;
}

// Answers still arriving go on on the server; the page that comes back picks them up. A page
// brought back from the browser's cache left its answers as a closed one did: it loads again to
// pick them up.
function keepAnswersWhenLeaving() {
  addEventListener('pagehide', () => { state.leaving = true; });
  addEventListener('pageshow', (e) => { if (e.persisted) location.reload(); });
}

// Escape closes the export menu, else the sidebar, else the side panel where it covers the page.
function closeOnEscape() {
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    if ($('export-menu').open) {
      $('export-menu').open = false;
      $('export-menu').querySelector('summary').focus();
    } else if (document.body.classList.contains('sidebar-open')) {
      setSidebar(false);
      $('toggle-sidebar').focus();
    } else if (!$('panel').hidden && sidebarIsOverlay()) {
      $('panel').hidden = true;
    }
  });
}

// Once the server's conversations are in: their answers still on their way are followed.
function afterSync() {
  resumeAnswers();
  showFirstConversation();
  persist();
  render();
  refreshKnownFiles();
}

function init() {
  nameDrawingSteps();
  applyLanguage();
  keepAnswersWhenLeaving();
  showFirstConversation();
  wireComposer();
  wireAnswerView();
  wireConversations();
  closeOnEscape();
  wirePanels();
  wireSettings();
  wireModelPicker();
  render();
  refreshKnownFiles();
  loadModels();
  $('input').focus();
  syncWithServer(afterSync);
}

init();

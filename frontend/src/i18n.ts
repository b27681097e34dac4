// Text catalogue, one record per language. The maker's site host name is
// filled in from the snapshot's home page address.

import { quote, type Refusal } from './routing/check';

export type Lang = 'vi' | 'en';

export interface Texts {
  rdpSafe: string;
  rdpAlert: string;
  rdpTooltip: string;
  hideTray: string;
  hideTrayTitle: string;
  themeLight: string;
  themeDark: string;
  loadingApp: string;
  orbTapOn: string;
  orbTapOff: string;
  orbConnecting: string;
  orbInstall: string;
  statusActive: string;
  statusReconnecting: string;
  statusInactive: string;
  statusNotInstalled: string;
  statusWorking: string;
  vpsOriginalIP: string;
  warpBrowserIP: string;
  measuring: string;
  offLabel: string;
  turnOnToCheck: string;
  noResponse: string;
  tunnelReconnecting: string;
  btnRecheck: string;
  btnReset: string;
  resetTitle: string;
  browsersTitle: string;
  cleanupOnExit: string;
  stateDirect: string;
  stateNotInstalled: string;
  stateActiveAll: string;
  stateActiveRules: string;
  btnOpen: string;
  btnIsolated: string;
  isolatedTitle: string;
  supportText: (host: string) => string;
  supportBtn: (host: string) => string;
  roleAdmin: string;
  roleUser: string;
  updateBtn: string;
  updateNewPrefix: string;
  updateChecking: string;
  updateDownloading: string;
  updateNowBtn: string;
  updateTitle: (host: string) => string;
  updateNewBanner: string;
  logsTitle: string;
  copyLog: string;
  copied: string;
  noLogs: string;
  routingTitle: string;
  modeAll: string;
  modeDomains: string;
  modeRules: string;
  modeAllDesc: string;
  domainsPlaceholder: string;
  domainsHelp: string;
  rulesPatternPlaceholder: string;
  rulesProxyPlaceholder: string;
  rulesAdd: string;
  rulesEmpty: string;
  rulesDefaultLabel: string;
  actionWarp: string;
  actionDirect: string;
  actionProxy: string;
  btnApplyRules: string;
  rulesSaved: string;
  // The page's own states and labels.
  offlineTitle: string;
  offlineHint: string;
  rdpUnknown: string;
  directFailed: string;
  connectionTitle: string;
  languageLabel: string;
  closeLogs: string;
  dismissBanner: string;
  closeNotice: string;
  closeError: string;
  logButton: (n: number) => string;
  domainsLabel: string;
  patternLabel: string;
  actionLabel: string;
  proxyLabel: string;
  useRule: (pattern: string) => string;
  removeRule: (pattern: string) => string;
  discardEdits: string;
  refusal: (r: Refusal) => string;
}

// The program's own refusals, word for word, so that the page says exactly
// what Connect would say.
function refusalVi(r: Refusal): string {
  switch (r.kind) {
    case 'hostBlank':
      return 'tên miền hoặc link trống';
    case 'linkInvalid':
      return 'link không hợp lệ: ' + quote(r.input);
    case 'hostInvalid':
      return 'tên miền không hợp lệ: ' + quote(r.input);
    case 'proxyBlank':
      return 'chưa nhập địa chỉ IP:Port proxy';
    case 'proxyInvalid':
      return 'địa chỉ proxy không hợp lệ: ' + quote(r.input);
    case 'proxyScheme':
      return `giao thức proxy không hỗ trợ (${r.scheme}); dùng http:// hoặc socks5://`;
    case 'proxyFormat':
      return 'định dạng proxy phải là IP:Port (ví dụ 192.0.2.10:8080 hoặc socks5://1.2.3.4:1080)';
    case 'proxyPort':
      return 'cổng proxy không hợp lệ: ' + quote(r.port);
    case 'proxyHost':
      return 'host proxy không hợp lệ: ' + quote(r.host);
    case 'domainsNone':
      return 'hãy nhập ít nhất 1 link hoặc tên miền cho chế độ Theo link';
    case 'rulesNone':
      return 'hãy thêm và bật ít nhất 1 luật Link -> IP/Proxy';
    case 'ruleProxy':
      return 'luật ' + quote(r.pattern) + ': ' + refusalVi(r.cause);
  }
}

function refusalEn(r: Refusal): string {
  switch (r.kind) {
    case 'hostBlank':
      return 'Domain or link is empty';
    case 'linkInvalid':
      return 'Invalid link: ' + quote(r.input);
    case 'hostInvalid':
      return 'Invalid domain: ' + quote(r.input);
    case 'proxyBlank':
      return 'Enter the proxy as IP:Port';
    case 'proxyInvalid':
      return 'Invalid proxy address: ' + quote(r.input);
    case 'proxyScheme':
      return `Proxy protocol not supported (${r.scheme}); use http:// or socks5://`;
    case 'proxyFormat':
      return 'Proxy must be IP:Port (e.g. 192.0.2.10:8080 or socks5://1.2.3.4:1080)';
    case 'proxyPort':
      return 'Invalid proxy port: ' + quote(r.port);
    case 'proxyHost':
      return 'Invalid proxy host: ' + quote(r.host);
    case 'domainsNone':
      return 'Enter at least 1 link or domain for By link';
    case 'rulesNone':
      return 'Add and enable at least 1 Link -> IP/Proxy rule';
    case 'ruleProxy':
      return 'Rule ' + quote(r.pattern) + ': ' + refusalEn(r.cause);
  }
}

const DOMAINS_EXAMPLE = 'example.com\nexample.org\nexample.net';
const PATTERN_EXAMPLE = 'example.com';

const vi: Texts = {
  rdpSafe: 'RDP An toàn',
  rdpAlert: 'Cảnh báo route',
  rdpTooltip: 'Tuyến mặc định VPS giữ nguyên, phiên RDP không bị gián đoạn',
  hideTray: 'Ẩn',
  hideTrayTitle: 'Ẩn xuống khay hệ thống (1.1.1.1 tiếp tục chạy nền)',
  themeLight: 'Chuyển sang giao diện tối',
  themeDark: 'Chuyển sang giao diện sáng',
  loadingApp: 'Đang khởi tạo Orvantix Dovrelinth',
  orbTapOn: 'Bật',
  orbTapOff: 'Tắt',
  orbConnecting: 'Đang nối',
  orbInstall: 'Cài & Bật',
  statusActive: '1.1.1.1 đang hoạt động cho trình duyệt',
  statusReconnecting: 'Mất kết nối 1.1.1.1, đang tự kết nối lại…',
  statusInactive: 'Sẵn sàng bật 1.1.1.1 cho trình duyệt',
  statusNotInstalled: 'Chưa có lõi Cloudflare, tự cài khi bật',
  statusWorking: 'Đang kết nối 1.1.1.1',
  vpsOriginalIP: 'IP gốc (RDP)',
  warpBrowserIP: 'IP 1.1.1.1',
  measuring: 'Đang đo',
  offLabel: 'Đang tắt',
  turnOnToCheck: 'Chưa bật',
  noResponse: 'Chưa phản hồi',
  tunnelReconnecting: 'Đang thử endpoint khác',
  btnRecheck: 'Kiểm tra',
  btnReset: 'Khôi phục',
  resetTitle: 'Gỡ cấu hình proxy và đưa trình duyệt về mạng gốc',
  browsersTitle: 'Trình duyệt áp dụng',
  cleanupOnExit: 'Tự gỡ khi đóng',
  stateDirect: 'Mạng gốc',
  stateNotInstalled: 'Chưa cài',
  stateActiveAll: '1.1.1.1',
  stateActiveRules: 'Theo luật',
  btnOpen: 'Mở',
  btnIsolated: 'Tách',
  isolatedTitle: 'Mở cửa sổ profile tách riêng không ảnh hưởng cửa sổ chính',
  supportText: (h) => 'Nếu hữu ích, click ' + h + ' ủng hộ nhé',
  supportBtn: (h) => h,
  roleAdmin: 'Admin',
  roleUser: 'User',
  updateBtn: 'Cập nhật',
  updateNewPrefix: 'Cập nhật v',
  updateChecking: 'Kiểm tra...',
  updateDownloading: 'Đang tải',
  updateNowBtn: 'Tải & Cài ngay',
  updateTitle: (h) => 'Kiểm tra và tự cập nhật bản mới từ ' + h,
  updateNewBanner: 'Có phiên bản mới',
  logsTitle: 'Nhật ký kỹ thuật',
  copyLog: 'Chép',
  copied: 'Đã chép',
  noLogs: 'Chưa có sự kiện nào',
  routingTitle: 'Phạm vi áp dụng',
  modeAll: 'Toàn bộ',
  modeDomains: 'Theo link',
  modeRules: '1 Link = 1 IP',
  modeAllDesc: 'Mọi web trên trình duyệt chọn đi qua 1.1.1.1 (bỏ qua LAN/localhost)',
  domainsPlaceholder: DOMAINS_EXAMPLE,
  domainsHelp: 'Chỉ các tên miền trên đi qua 1.1.1.1, web khác dùng IP gốc',
  rulesPatternPlaceholder: PATTERN_EXAMPLE,
  rulesProxyPlaceholder: '192.0.2.10:8080',
  rulesAdd: 'Thêm',
  rulesEmpty: 'Chưa có luật định tuyến cho từng link',
  rulesDefaultLabel: 'Web khác',
  actionWarp: '1.1.1.1',
  actionDirect: 'IP gốc',
  actionProxy: 'Proxy riêng',
  btnApplyRules: 'Áp dụng',
  rulesSaved: 'Đã lưu',
  offlineTitle: 'Orvantix Dovrelinth không chạy',
  offlineHint: 'Đang chờ chương trình chạy lại, trang sẽ tự nối lại',
  rdpUnknown: 'RDP chưa rõ',
  directFailed: 'Không đo được',
  connectionTitle: 'Kết nối',
  languageLabel: 'Ngôn ngữ',
  closeLogs: 'Đóng nhật ký',
  dismissBanner: 'Ẩn thông báo phiên bản mới',
  closeNotice: 'Đóng thông báo',
  closeError: 'Đóng thông báo lỗi',
  logButton: (n) => `Nhật ký kỹ thuật, ${n} dòng`,
  domainsLabel: 'Các link hoặc tên miền đi qua 1.1.1.1',
  patternLabel: 'Link hoặc tên miền',
  actionLabel: 'Đi qua',
  proxyLabel: 'Địa chỉ proxy',
  useRule: (p) => 'Dùng luật ' + p,
  removeRule: (p) => 'Xoá ' + p,
  discardEdits: 'Bỏ thay đổi',
  refusal: refusalVi,
};

const en: Texts = {
  rdpSafe: 'RDP Safe',
  rdpAlert: 'Route Alert',
  rdpTooltip: 'Primary VPS default route unchanged, RDP stays connected',
  hideTray: 'Hide',
  hideTrayTitle: 'Hide to system tray (keeps 1.1.1.1 running in background)',
  themeLight: 'Switch to dark mode',
  themeDark: 'Switch to light mode',
  loadingApp: 'Starting Orvantix Dovrelinth',
  orbTapOn: 'Connect',
  orbTapOff: 'Disconnect',
  orbConnecting: 'Linking',
  orbInstall: 'Install',
  statusActive: '1.1.1.1 active for browser traffic',
  statusReconnecting: '1.1.1.1 tunnel lost, reconnecting…',
  statusInactive: 'Ready to route browser via 1.1.1.1',
  statusNotInstalled: 'Cloudflare core missing, installs on connect',
  statusWorking: 'Connecting to 1.1.1.1',
  vpsOriginalIP: 'Direct IP (RDP)',
  warpBrowserIP: '1.1.1.1 IP',
  measuring: 'Measuring',
  offLabel: 'Off',
  turnOnToCheck: 'Inactive',
  noResponse: 'No response',
  tunnelReconnecting: 'Trying other endpoints',
  btnRecheck: 'Check',
  btnReset: 'Reset',
  resetTitle: 'Clear browser proxy rules and restore direct network',
  browsersTitle: 'Target browsers',
  cleanupOnExit: 'Clear on exit',
  stateDirect: 'Direct',
  stateNotInstalled: 'Missing',
  stateActiveAll: '1.1.1.1',
  stateActiveRules: 'Rules',
  btnOpen: 'Open',
  btnIsolated: 'Split',
  isolatedTitle: 'Open an isolated profile window without affecting main window',
  supportText: (h) => 'If helpful, open ' + h + ' to support the author',
  supportBtn: (h) => h,
  roleAdmin: 'Admin',
  roleUser: 'User',
  updateBtn: 'Update',
  updateNewPrefix: 'Update v',
  updateChecking: 'Checking...',
  updateDownloading: 'Downloading',
  updateNowBtn: 'Install now',
  updateTitle: (h) => 'Check and self-update from ' + h,
  updateNewBanner: 'New version available',
  logsTitle: 'Technical logs',
  copyLog: 'Copy',
  copied: 'Copied',
  noLogs: 'No events yet',
  routingTitle: 'Routing scope',
  modeAll: 'All sites',
  modeDomains: 'By link',
  modeRules: '1 Link = 1 IP',
  modeAllDesc: 'All sites in selected browsers use 1.1.1.1 (LAN/localhost bypassed)',
  domainsPlaceholder: DOMAINS_EXAMPLE,
  domainsHelp: 'Only listed domains use 1.1.1.1, other sites stay on direct IP',
  rulesPatternPlaceholder: PATTERN_EXAMPLE,
  rulesProxyPlaceholder: '192.0.2.10:8080',
  rulesAdd: 'Add',
  rulesEmpty: 'No per-link routing rules configured',
  rulesDefaultLabel: 'Other sites',
  actionWarp: '1.1.1.1',
  actionDirect: 'Direct IP',
  actionProxy: 'Custom proxy',
  btnApplyRules: 'Apply',
  rulesSaved: 'Saved',
  offlineTitle: 'Orvantix Dovrelinth is not running',
  offlineHint: 'Waiting for the program to start again; the page reconnects by itself',
  rdpUnknown: 'RDP unknown',
  directFailed: 'Probe failed',
  connectionTitle: 'Connection',
  languageLabel: 'Language',
  closeLogs: 'Close logs',
  dismissBanner: 'Dismiss update banner',
  closeNotice: 'Close update notice',
  closeError: 'Close error',
  logButton: (n) => `Technical logs, ${n} entries`,
  domainsLabel: 'Links or domains that use 1.1.1.1',
  patternLabel: 'Link or domain',
  actionLabel: 'Route via',
  proxyLabel: 'Proxy address',
  useRule: (p) => 'Use rule ' + p,
  removeRule: (p) => 'Remove ' + p,
  discardEdits: 'Discard',
  refusal: refusalEn,
};

export const catalogue: Record<Lang, Texts> = { vi, en };

export function langOf(language: string | undefined): Lang {
  return language === 'en' ? 'en' : 'vi';
}

// Used until a snapshot names the real home page.
export const FALLBACK_SITE = 'orvantix.com';

export function siteHost(homeURL: string | undefined): string {
  if (!homeURL) return FALLBACK_SITE;
  try {
    const h = new URL(homeURL).hostname;
    return h.replace(/^www\./, '') || FALLBACK_SITE;
  } catch {
    return FALLBACK_SITE;
  }
}

import { describe, expect, it } from 'vitest';
import { envelopeErrorText, normalizeDomain, savedKeyHost, savedKeyName, sessionUrl } from './cloud';

describe('normalizeDomain', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    ['example.com', 'https://example.com'],
    [' example.com/// ', 'https://example.com'],
    ['http://127.0.0.1:8080/', 'http://127.0.0.1:8080'],
    ['HTTP://Example.com/', 'HTTP://Example.com'],
    ['https://a.example.com/base/', 'https://a.example.com/base'],
  ])('%j -> %j', (text, expected) => expect(normalizeDomain(text)).toBe(expected));
});

describe('savedKeyHost', () => {
  it.each([
    ['https://example.com', 'example.com'],
    ['https://example.com:8443/path', 'example.com'],
    ['http://127.0.0.1:5000', '127.0.0.1'],
    ['example.com:80/x', 'example.com_80_x'],
    ['https://', ''],
  ])('%j -> %j', (address, expected) => expect(savedKeyHost(address)).toBe(expected));

  it('names the per-user key after host and account', () => {
    expect(savedKeyName('https://example.com:8443', 'alice')).toBe('auth.saved_keys.example.com_alice');
  });
});

describe('sessionUrl', () => {
  it.each([
    ['https://example.com', { id: 42 }, 'https://example.com/api/sandbox/config/redirect/42'],
    ['https://example.com///', { id: '7' }, 'https://example.com/api/sandbox/config/redirect/7'],
    ['https://example.com', { id: 'a/b?c' }, 'https://example.com/api/sandbox/config/redirect/a%2Fb%3Fc'],
    ['', { id: 1 }, ''],
    ['https://example.com', { id: '' }, ''],
    ['https://example.com', null, ''],
  ])('%j %j -> %j', (address, user, expected) => expect(sessionUrl(address, user as { id: string | number } | null)).toBe(expected));
});

describe('envelopeErrorText', () => {
  it.each([
    ['4010', '', '用户未登录，请重新登录'],
    ['4011', undefined, '登录已过期，请重新登录'],
    ['1001', '', '客户端不存在或已下架'],
    ['9999', '', '系统错误，请稍后重试'],
    ['1234', '', '请求失败 (错误码: 1234)'],
    ['4010', '账号或认证码错误', '账号或认证码错误'],
  ])('%j %j -> %j', (code, message, expected) => expect(envelopeErrorText(code, message)).toBe(expected));
});
